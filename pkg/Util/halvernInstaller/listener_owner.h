#pragma once

#include <cstdint>
#include <string>

#include "pkg/Util/base/error.h"

// Whether the listener that answered on a port is the web installer the installer started.
namespace Util {

// Succeeds when every listening TCP socket on `port` that takes connections for `host` (a
// numeric address or localhost, bound to one of its addresses or to the wildcard address)
// is held by process `pid` or by a descendant of it, and there is at least one. Otherwise
// an error says why: nothing listens there, a listener belongs to another process, or
// `pid` is 0. Another local account can listen on the LAN address alone; its answer must
// never pass for the web installer's.
// On Windows the web installer is started through the elevation prompt, which tells no
// process id: nothing is checked there and the result is always success.
Error CheckListenerOwner(std::int64_t pid, const std::string& host, int port);

}  // namespace Util
