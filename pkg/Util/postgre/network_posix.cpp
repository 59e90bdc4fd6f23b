// Port probes and the interface listing on POSIX systems: a non-blocking connect bounded
// by poll, a bind on the wildcard addresses, and getifaddrs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/Util/postgre/interfaces.h"
#include "pkg/Util/postgre/network.h"

namespace Util {
namespace {

enum class BindProbe { Bound, Refused, NotHere };

// Binds a fresh socket of `family` to its wildcard address and `port`, and closes it at
// once. SO_REUSEADDR is set, as servers set it, so that connections of an earlier run
// still in TIME_WAIT do not count; a listening socket on any address with that port
// still makes the bind fail. The IPv6 socket takes IPv4 as well, as a server's dual-stack
// wildcard socket does. NotHere: the family or its wildcard address does not exist on
// this machine, or no socket could be had to ask with.
BindProbe bindWildcard(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return BindProbe::NotHere;
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  }
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  const int code = errno;
  ::close(fd);
  if (bound) return BindProbe::Bound;
  if (family == AF_INET6 && (code == EAFNOSUPPORT || code == EADDRNOTAVAIL)) {
    return BindProbe::NotHere;
  }
  return BindProbe::Refused;
}

}  // namespace

bool WildcardBindable(int port) {
  return bindWildcard(AF_INET, port) != BindProbe::Refused &&
         bindWildcard(AF_INET6, port) != BindProbe::Refused;
}

bool bPortAvailable(int port) {
  if (!WildcardBindable(port)) return false;
  // The local system, reached over the IPv4 loopback address as on every platform.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 100);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int soError = 0;
      socklen_t len = sizeof soError;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
    }
  }
  // A failed close changes nothing about the answer.
  ::close(fd);
  return !connected;
}

namespace net {

InterfaceListing listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Errorf("route ip+net: getifaddrs: {}", std::strerror(errno));
  }
  std::vector<NetInterface> listing;
  auto find = [&](const std::string& name) -> NetInterface& {
    for (auto& iface : listing) {
      if (iface.name == name) return iface;
    }
    // An address with a label ("eth0:1") belongs to the interface the label names.
    if (auto colon = name.find(':'); colon != std::string::npos) {
      for (auto& iface : listing) {
        if (iface.name == name.substr(0, colon)) return iface;
      }
    }
    return listing.emplace_back(NetInterface{.name = name});
  };
  // getifaddrs names every link (in index order) before any address, so the order in
  // which names first appear is the system's order of the interfaces.
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    NetInterface& iface = find(entry->ifa_name);
    iface.up = (entry->ifa_flags & IFF_UP) != 0;
    iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (!entry->ifa_addr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      iface.addresses.push_back({.ipNet = true, .ip = {bytes, bytes + 4}});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      iface.addresses.push_back({.ipNet = true, .ip = {bytes, bytes + 16}});
    }
  }
  ::freeifaddrs(list);
  return listing;
}

}  // namespace net
}  // namespace Util
