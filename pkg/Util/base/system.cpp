/*
 * Creates the single System on first use and shares it by reference.
 */
#include "pkg/Util/base/system.h"

namespace Util {

System& TheSystem() {
  static System system;
  return system;
}

}  // namespace Util
