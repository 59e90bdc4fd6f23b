#pragma once

namespace driver {

// The installer's version, as `git describe` named the source tree it was built from;
// "unknown" outside a checkout.
extern const char* const kVersion;

}  // namespace driver
