#pragma once

#include <string>
#include <vector>

// The values that the steps of one installer run share. The driver fills the platform,
// the install directory, the user name and the debug switch; database provisioning fills
// the port, the address and the target directories; the web-installer launch reads them.
// Written and read on the main thread only.
namespace Util {

inline std::string OS_Type;     // "windows" or "linux"
inline std::string OS_Name;     // Linux: the distribution's ID; empty on Windows
inline std::string OS_Version;  // Linux: the distribution's major version
inline std::string installPath;
inline std::string SudoUser;
inline bool Debug = false;
inline std::string Postgre_Port;
inline std::string Postgre_IP;
inline std::string targetDirRPM;
inline std::string targetDirData;
// The names directly below the install directory that this run's archive and database
// step made: the only entries the closing owner and mode changes touch.
inline std::vector<std::string> InstalledEntries;
inline const std::string serviceName = "postgresql-x64-16";
inline constexpr int initport = 5432;

// The product's licence agreement, shown before the agreement question.
extern const std::string AgreeContext;

// Every value above back to the one it has as the program starts; tests begin each case
// from there.
inline void ResetContext() {
  OS_Type.clear();
  OS_Name.clear();
  OS_Version.clear();
  installPath.clear();
  SudoUser.clear();
  Debug = false;
  Postgre_Port.clear();
  Postgre_IP.clear();
  targetDirRPM.clear();
  targetDirData.clear();
  InstalledEntries.clear();
}

// Stores the install directory exactly as given: no check, no normalisation.
inline void SetInstallPath(const std::string& path) { installPath = path; }

}  // namespace Util
