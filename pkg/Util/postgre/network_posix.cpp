// Port probes and the interface listing on POSIX systems: a non-blocking connect bounded
// by poll, and getifaddrs.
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

bool bPortAvailable(int port) {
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
    return {{}, Errorf("route ip+net: getifaddrs: {}", std::strerror(errno))};
  }
  InterfaceListing listing;
  auto find = [&](const std::string& name) -> NetInterface& {
    for (auto& iface : listing.interfaces) {
      if (iface.name == name) return iface;
    }
    // An address with a label ("eth0:1") belongs to the interface the label names.
    if (auto colon = name.find(':'); colon != std::string::npos) {
      for (auto& iface : listing.interfaces) {
        if (iface.name == name.substr(0, colon)) return iface;
      }
    }
    return listing.interfaces.emplace_back(NetInterface{.name = name});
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
