#pragma once

#include <string>

namespace Util {

// True when the system knows the account: `id <username>` ran and exited with 0.
bool userExists(const std::string& username);

}  // namespace Util
