#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// The first port from startPort upward that bPortAvailable finds free, stored as text in
// Postgre_Port; -1 when there is none.
int findAvailablePort(int startPort);

// True when nothing on this machine accepted a connection on the port and a server
// listening on every address could bind it (WildcardBindable).
bool bPortAvailable(int port);

// Whether a server that listens on every address, IPv4 and IPv6, could bind the port now:
// false when something on this machine holds it on any one address, a listener bound to
// a single LAN address included, which a connection to loopback never reaches. Probed
// with a bind on the wildcard addresses, as such a server binds, and closed at once
// (never listening); without IPv6 on the machine only IPv4 is probed.
bool WildcardBindable(int port);

struct LocalIPv4 {
  std::string address;  // dotted decimal; empty on failure
  Error err;
};

// The machine's own IPv4 address, preferring wireless and wired interfaces by name.
LocalIPv4 getLocalIPv4();

}  // namespace Util
