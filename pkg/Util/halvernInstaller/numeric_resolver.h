#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The platform's socket types, Winsock's or POSIX's, declared by the .cpp files that use
// them; a header names them only.
struct sockaddr;
struct addrinfo;

// Host names are never looked up through the system's name service. The Linux installer
// is one static executable, and a static executable cannot load the name-service modules
// of the server it runs on: a lookup there may fail without a word, or crash. An address
// is written as digits, or it is "localhost", which always means loopback.
namespace Util {

// One address of any family: the bytes of a sockaddr_storage (128 on every platform the
// installer runs on) and how many of them the family uses.
struct SocketAddress {
  alignas(8) unsigned char storage[128]{};
  std::uint32_t length = 0;
  int family() const;
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(storage); }
};

// The addresses `host` stands for, with `port`, in the order to try them: an IPv4 or
// IPv6 address written as digits gives itself; "localhost" (any letter case) gives ::1
// and then 127.0.0.1, the order in which the system sorts the two. Any other name gives
// none.
std::vector<SocketAddress> HostAddresses(const std::string& host, int port);

}  // namespace Util

// The Linux static executable's getaddrinfo: the linker sends every call of the HTTP
// library's own connect and bind paths here (--wrap), in place of the C library's
// resolver; elsewhere nothing calls it. It
// answers what HostAddresses answers, a missing host being the wildcard address with
// AI_PASSIVE and loopback without it, and a service only as a decimal port. Anything
// else is EAI_NONAME, EAI_SERVICE or EAI_FAMILY, as getaddrinfo reports it.
extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result);
extern "C" void __wrap_freeaddrinfo(addrinfo* list);
