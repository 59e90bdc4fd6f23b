#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// Succeeds when `dir` is a directory that the installer's own (effective) user owns and
// that neither its group nor others may write: then no other account can put anything
// in it, or swap a name in it for a link, between a check and its use. The directory
// itself may be reached through a link. On Windows, where the tree's access is the
// system's own, it always succeeds.
Error CheckOwnDirectory(const std::string& dir);

}  // namespace Util
