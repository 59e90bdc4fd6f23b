/*
 * The POSIX path rules: only a slash separates, and volumes do not exist.
 */
#include "pkg/Util/base/path.h"

namespace Util::path {

const char kSeparator = '/';

bool IsSeparator(char c) { return c == '/'; }

size_t VolumeLength(std::string_view) { return 0; }

}  // namespace Util::path
