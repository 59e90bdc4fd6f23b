#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// Installs, configures and starts the database service below the database root `path`,
// and fills Postgre_Port, Postgre_IP, targetDirRPM and targetDirData.
Error InstallPostgres(const std::string& path);

}  // namespace Util
