/*
 * Supplies the Windows answer: an empty Error, with the path unexamined.
 */
#include "pkg/Util/permission/ownership.h"

namespace Util {

Error CheckOwnDirectory(const std::string&) { return {}; }

}  // namespace Util
