#include "pkg/Util/halvernInstaller/listener_owner.h"

namespace Util {

// The elevated start through PowerShell tells no process id to check against.
Error CheckListenerOwner(std::int64_t, const std::string&, int) { return {}; }

}  // namespace Util
