/*
 * Defines the agreement text that the shared context only declares.
 */
#include "pkg/Util/SystemContext/context.h"

namespace Util {

const std::string AgreeContext = "licence\n";

}  // namespace Util
