#include "pkg/Util/halvernInstaller/web_installer.h"

namespace Util {

// Placeholder until the web-installer launch lands.
WebInstaller RunWebInstaller(const std::string&, bool, const std::string&) {
  return {"", "", Error::New("the web-installer launch is not built yet")};
}

}  // namespace Util
