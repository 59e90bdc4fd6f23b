// Port probes and the interface listing on Windows: a non-blocking Winsock connect bounded
// by select, an exclusive bind on the wildcard addresses, and GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>

#include <vector>

#include "pkg/Util/base/text_windows.h"
#include "pkg/Util/postgre/interfaces.h"
#include "pkg/Util/postgre/network.h"

namespace Util {
namespace {

// Winsock needs starting once per process before its first use.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string utf8(const wchar_t* wide) { return wide ? windows::Narrow(wide) : std::string(); }

enum class BindProbe { Bound, Refused, NotHere };

// Binds a fresh socket of `family` to its wildcard address and `port` with
// SO_EXCLUSIVEADDRUSE, and closes it at once. An exclusive bind fails while any socket
// holds the port on any address, and it is how a Java server binds here; SO_REUSEADDR
// would mean the opposite on Windows (sharing a port someone holds) and is not set.
// The IPv6 socket takes IPv4 as well, as a dual-stack server socket does. NotHere: the
// family or its wildcard address does not exist on this machine, or no socket could be
// had to ask with.
BindProbe bindWildcard(int family, int port) {
  SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return BindProbe::NotHere;
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_storage storage{};
  int length = 0;
  if (family == AF_INET6) {
    DWORD off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = ::htons(static_cast<u_short>(port));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = ::htonl(INADDR_ANY);
    a->sin_port = ::htons(static_cast<u_short>(port));
    length = sizeof *a;
  }
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  const int code = ::WSAGetLastError();
  ::closesocket(s);
  if (bound) return BindProbe::Bound;
  if (family == AF_INET6 && (code == WSAEAFNOSUPPORT || code == WSAEADDRNOTAVAIL)) {
    return BindProbe::NotHere;
  }
  return BindProbe::Refused;
}

}  // namespace

bool WildcardBindable(int port) {
  if (!winsockReady()) return true;
  return bindWildcard(AF_INET, port) != BindProbe::Refused &&
         bindWildcard(AF_INET6, port) != BindProbe::Refused;
}

bool bPortAvailable(int port) {
  if (!winsockReady()) return true;
  if (!WildcardBindable(port)) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return true;
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  // The local system, reached over the IPv4 loopback address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait{0, 100 * 1000};
    // Windows reports a refused connect through the exception set, a made one as writable.
    if (::select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(s, &writable)) {
      int soError = 0;
      int len = sizeof soError;
      connected =
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) == 0 &&
          soError == 0;
    }
  }
  ::closesocket(s);
  return !connected;
}

namespace net {

InterfaceListing listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<NetInterface> listing;
  if (status == ERROR_NO_DATA) return listing;
  if (status != NO_ERROR) return Errorf("route ip+net: GetAdaptersAddresses: error {}", status);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    NetInterface iface{.name = utf8(a->FriendlyName),
                       .up = a->OperStatus == IfOperStatusUp,
                       .loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK};
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        iface.addresses.push_back({.ipNet = true, .ip = {bytes, bytes + 4}});
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        iface.addresses.push_back({.ipNet = true, .ip = {bytes, bytes + 16}});
      }
    }
    listing.push_back(std::move(iface));
  }
  return listing;
}

}  // namespace net
}  // namespace Util
