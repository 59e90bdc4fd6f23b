#pragma once

#include <cstdint>
#include <string>

#include "pkg/Util/base/error.h"

// Whether the listener that answered on a port is the web installer the installer started.
namespace Util {

// Succeeds when process `pid`, a child of the installer started by process::Start, has not
// ended, and every listening TCP socket on `port` that takes connections for `host` (a
// numeric address or localhost, bound to one of its addresses or to the wildcard address)
// is owned by the installer's effective user and held by `pid` or by a descendant of it,
// and there is at least one. Otherwise an error says why: `pid` is 0, has ended or is not
// the installer's child (the installer's own id counts as running), nothing listens there,
// a listener is another account's (its uid named), or a listener belongs to another
// process. Another local account can listen on the LAN address alone; its answer must
// never pass for the web installer's. The check never reaps `pid`: an ended child stays a
// zombie, and its id is nobody else's.
// On Windows the web installer is started through the elevation prompt, which tells no
// process id: nothing is checked there and the result is always success.
Error CheckListenerOwner(std::int64_t pid, const std::string& host, int port);

}  // namespace Util
