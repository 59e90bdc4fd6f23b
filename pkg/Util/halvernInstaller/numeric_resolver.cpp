/*
 * Turns a numeric address or localhost into socket addresses without a name lookup, for C++
 * callers through HostAddresses and for C callers in the form of getaddrinfo. The resolver takes
 * its addresses from HostAddresses, or the wildcard or loopback pair when no node is given, drops
 * those of an unwanted family and copies the rest into a linked list. Other names yield no
 * address, reported as EAI_NONAME. The lists must go back to __wrap_freeaddrinfo, which relies on
 * their one-block entries.
 */
#include "pkg/Util/halvernInstaller/numeric_resolver.h"

// The HTTP library's header brings the platform's socket headers, Winsock or POSIX.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Util {

// family() reads the bytes through a cast, so they need the size and alignment of
// sockaddr_storage.
static_assert(sizeof(SocketAddress::storage) == sizeof(sockaddr_storage));
static_assert(alignof(SocketAddress) >= alignof(sockaddr_storage));

int SocketAddress::family() const {
  return reinterpret_cast<const sockaddr_storage*>(storage)->ss_family;
}

namespace {

// An address of one family (sockaddr_in or sockaddr_in6) in the form of every family.
template <typename FamilyAddress>
SocketAddress stored(const FamilyAddress& address) {
  SocketAddress a;
  std::memcpy(&a.storage, &address, sizeof address);
  a.length = sizeof address;
  return a;
}

SocketAddress ipv4(const in_addr& ip, int port) {
  // The cast keeps only the low 16 bits, so the port must already lie in 0 to 65535.
  const uint16_t netPort = htons(static_cast<uint16_t>(port));
  return stored(sockaddr_in{.sin_family = AF_INET, .sin_port = netPort, .sin_addr = ip});
}

SocketAddress ipv6(const in6_addr& ip, int port) {
  const uint16_t netPort = htons(static_cast<uint16_t>(port));
  return stored(sockaddr_in6{.sin6_family = AF_INET6, .sin6_port = netPort, .sin6_addr = ip});
}

bool isLocalhost(const std::string& host) {
  static const std::string name = "localhost";
  return host.size() == name.size() &&
         std::equal(host.begin(), host.end(), name.begin(), [](char a, char b) {
           // tolower is undefined for a negative char, hence the cast.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::vector<SocketAddress> loopback(int port) {
  in_addr v4{};
  v4.s_addr = htonl(INADDR_LOOPBACK);
  // ::1 comes first, so a caller that goes through the entries in order tries IPv6 before IPv4.
  return {ipv6(in6addr_loopback, port), ipv4(v4, port)};
}

std::vector<SocketAddress> wildcard(int port) {
  in_addr v4{};
  v4.s_addr = htonl(INADDR_ANY);
  return {ipv4(v4, port), ipv6(in6addr_any, port)};
}

// A decimal port of at most five digits up to 65535; a missing service is port 0.
bool parseService(const char* service, int& port) {
  port = 0;
  if (!service) return true;
  const size_t n = std::strlen(service);
  // Five digits cannot overflow atoi: 99999 is parsed and then refused by the range check, while
  // http, +80 and an empty string fail here.
  if (n == 0 || n > 5 ||
      !std::all_of(service, service + n, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  port = std::atoi(service);
  return port <= 65535;
}

}  // namespace

std::vector<SocketAddress> HostAddresses(const std::string& host, int port) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return {ipv4(v4, port)};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return {ipv6(v6, port)};
  if (isLocalhost(host)) return loopback(port);
  return {};
}

}  // namespace Util

extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result) {
  const addrinfo none{};
  const addrinfo& want = hints ? *hints : none;
  *result = nullptr;
  if (!node && !service) return EAI_NONAME;
  if (want.ai_family != AF_UNSPEC && want.ai_family != AF_INET && want.ai_family != AF_INET6)
    return EAI_FAMILY;
  int port = 0;
  if (!Util::parseService(service, port)) return EAI_SERVICE;

  std::vector<Util::SocketAddress> found;
  if (!node) {
    found = (want.ai_flags & AI_PASSIVE) ? Util::wildcard(port) : Util::loopback(port);
  } else if ((want.ai_flags & AI_NUMERICHOST) && Util::isLocalhost(node)) {
    // localhost is a name, not a numeric address, so AI_NUMERICHOST refuses it.
    return EAI_NONAME;
  } else {
    found = Util::HostAddresses(node, port);
  }
  std::erase_if(found, [&](const Util::SocketAddress& a) {
    return want.ai_family != AF_UNSPEC && a.family() != want.ai_family;
  });
  if (found.empty()) return EAI_NONAME;

  // One block per entry, the address right behind the entry: the shape callers of the C
  // library's resolver are used to, freed entry by entry.
  addrinfo** tail = result;
  for (const auto& a : found) {
    // Zeroed memory leaves ai_next null, so the list is properly ended after each append.
    auto* block = static_cast<unsigned char*>(std::calloc(1, sizeof(addrinfo) + sizeof a.storage));
    if (!block) {
      // Frees the entries linked so far; with none yet, *result is still null and nothing is
      // freed.
      __wrap_freeaddrinfo(*result);
      *result = nullptr;
      return EAI_MEMORY;
    }
    auto* entry = reinterpret_cast<addrinfo*>(block);
    entry->ai_family = a.family();
    entry->ai_socktype = want.ai_socktype ? want.ai_socktype : SOCK_STREAM;
    entry->ai_protocol = want.ai_protocol;
    entry->ai_addrlen = a.length;
    entry->ai_addr = reinterpret_cast<sockaddr*>(block + sizeof(addrinfo));
    std::memcpy(entry->ai_addr, &a.storage, a.length);
    *tail = entry;
    tail = &entry->ai_next;
  }
  return 0;
}

extern "C" void __wrap_freeaddrinfo(addrinfo* list) {
  while (list) {
    // Read before the free, which releases the entry and its address together.
    addrinfo* next = list->ai_next;
    std::free(list);
    list = next;
  }
}
