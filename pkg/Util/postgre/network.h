#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// The first port from startPort upward on which nothing accepts a connection, stored
// as text in Postgre_Port; -1 when there is none.
int findAvailablePort(int startPort);

// True when nothing on this machine accepted a connection on the port.
bool bPortAvailable(int port);

struct LocalIPv4 {
  std::string address;  // dotted decimal; empty on failure
  Error err;
};

// The machine's own IPv4 address, preferring wireless and wired interfaces by name.
LocalIPv4 getLocalIPv4();

}  // namespace Util
