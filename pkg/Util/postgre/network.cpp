#include "pkg/Util/postgre/network.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <string_view>
#include <thread>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/postgre/interfaces.h"

namespace Util {
namespace net {
namespace {

// Wireless and wired adapters as Windows and Linux name them. Case matters: "Ethernet"
// and "eth" are separate entries.
constexpr std::array<std::string_view, 5> preferredPrefixes = {"Wi-Fi", "wlan", "en", "eth",
                                                               "Ethernet"};

bool preferred(const std::string& name) {
  for (auto prefix : preferredPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The four IPv4 bytes of a usable address, or nothing: IPv6 (other than the mapped
// IPv4 form), loopback, absent and non-network addresses do not count.
const std::uint8_t* usableIPv4(const InterfaceAddress& a) {
  if (!a.ipNet) return nullptr;
  const std::uint8_t* v4 = nullptr;
  if (a.ip.size() == 4) {
    v4 = a.ip.data();
  } else if (a.ip.size() == 16) {
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(mappedPrefix), std::end(mappedPrefix), a.ip.begin())) {
      return nullptr;
    }
    v4 = a.ip.data() + 12;
  } else {
    return nullptr;
  }
  if (v4[0] == 127) return nullptr;
  return v4;
}

}  // namespace

LocalIPv4 chooseLocalIPv4(const InterfaceListing& listing) {
  if (!listing) return {"", listing.err()};
  std::string candidateIP;
  for (const auto& iface : *listing) {
    if (!iface.up || iface.loopback) continue;
    if (iface.addressErr) continue;
    for (const auto& address : iface.addresses) {
      const std::uint8_t* v4 = usableIPv4(address);
      if (!v4) continue;
      std::string currentIP = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
      if (preferred(iface.name)) return {currentIP, {}};
      if (candidateIP.empty()) candidateIP = currentIP;
    }
  }
  if (!candidateIP.empty()) return {candidateIP, {}};
  return {"", Error::New("no non-loopback IPv4 address found")};
}

}  // namespace net

int findAvailablePort(int startPort) {
  for (int port = startPort; port <= 65535; ++port) {
    if (bPortAvailable(port)) {
      Postgre_Port = std::to_string(port);
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

LocalIPv4 getLocalIPv4() {
  const auto& list = TheSystem().listInterfaces;
  return net::chooseLocalIPv4(list ? list() : net::listInterfaces());
}

}  // namespace Util
