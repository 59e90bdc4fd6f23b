#include "pkg/Util/postgre/postgres.h"

namespace Util {

// Placeholder until database provisioning lands.
Error InstallPostgres(const std::string&) {
  return Error::New("database provisioning is not built yet");
}

}  // namespace Util
