#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/postgre/network.h"

// The network interfaces as the system lists them, and the choice of the machine's own
// IPv4 address among them. Kept apart from the listing so that the choice can be shown
// any listing.
namespace Util::net {

struct InterfaceAddress {
  // An address together with its network mask; other kinds of address are never chosen.
  bool ipNet = true;
  // 4 bytes, or 16 for an IPv6 address (the IPv4-mapped form included); empty when the
  // system gave no address.
  std::vector<std::uint8_t> ip;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
  Error addressErr;  // the addresses could not be listed
};

// The interfaces in the system's order, or why they could not be listed.
using InterfaceListing = Result<std::vector<NetInterface>>;

// The system's interfaces, in its own order.
InterfaceListing listInterfaces();

// The first usable IPv4 address of the first interface whose name starts with a
// preferred prefix, else the first usable address met at all.
LocalIPv4 chooseLocalIPv4(const InterfaceListing& listing);

}  // namespace Util::net
