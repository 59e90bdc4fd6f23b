#pragma once

#include <map>
#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// Installs, configures and starts the database service below the database root `path`,
// and fills Postgre_Port, Postgre_IP, targetDirRPM and targetDirData.
Error InstallPostgres(const std::string& path);

// The database root below the install directory that InstallPostgres is given:
// <installDir>/Postgre/<OS_Name>, or <installDir>/Postgre where no distribution is named.
std::string DatabaseRoot(const std::string& installDir);

// What InstallPostgres would certainly fail on, looked at before anything is installed:
// the distribution, the data directory's path and place (an existing pgData ends the run
// at initdb), and on Linux the archive's installer script for this distribution among
// the paths `landed` says the archive puts below `installDir` (relative, "/"-separated,
// each to whether it is a directory; nullptr: not known yet). The errors read as
// InstallPostgres's own.
Error CheckDatabasePrerequisites(const std::string& installDir,
                                 const std::map<std::string, bool>* landed);

}  // namespace Util
