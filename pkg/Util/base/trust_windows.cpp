#include "pkg/Util/base/trust.h"

namespace Util::trust {

// Access to files is the system's own on Windows: the tree's access lists, not owners and
// mode bits, say who may change what.
bool TrustedOwner(uint32_t) { return true; }

Error CheckChain(const std::string&, Target) { return {}; }

HeldDirectory::~HeldDirectory() = default;

Error HeldDirectory::Open(const std::string&) { return {}; }

}  // namespace Util::trust
