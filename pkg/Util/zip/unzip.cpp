#include "pkg/Util/zip/unzip.h"

namespace Util {

// Placeholder until the parallel extraction lands.
Error Unzip(const std::string&, const std::string&, const std::string&) {
  return Error::New("extraction is not built yet");
}

}  // namespace Util
