#include "pkg/Util/halvernInstaller/web_installer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/halvernInstaller/java_runtime.h"
#include "pkg/Util/halvernInstaller/launch.h"
#include "pkg/Util/permission/permission.h"

namespace Util {

namespace {

constexpr int kFirstWebPort = 8092;
constexpr const char* kJarPrefix = "PlinovaInstaller-";
constexpr const char* kRule = "--------------------------------------";

// The database's data directory keeps its own owner and modes: the server refuses to
// start on one that another account owns or others may read.
constexpr const char* kDataDirName = "pgData";

// While the web installer starts, the tree stays the installer's own: root starts the
// runtime and reads the JAR from it, so no other account may own or write any of it yet.
// Others may read and run (755), so that a web installer started by an operator other than
// root reads its runtime and JAR. The installer's own user still owns every name, so no
// name can be swapped under these changes.
void openTree() { (void)ChgAccessPermissionOf("755", installPath, InstalledEntries); }

// What the web installer's runtime runs and loads while it keeps running as root: the JAR
// (its classes are read lazily), the runtime (its native libraries are loaded by path when
// first used), and the install directory holding both, whose owner could rename either away
// and put another in its place. These are never handed to the service account.
constexpr const char* kRootKept[] = {"java", "webInstaller"};

bool keptByRoot(const std::string& name) {
  return std::find(std::begin(kRootKept), std::end(kRootKept), name) != std::end(kRootKept);
}

// Closes the tree to other users again, whatever became of the launch: its group (the
// database account among it) reads and searches, others have none. The data directory goes
// back to the database account. The install directory, the runtime and the JAR stay the
// installer's in the service account's group, so that the database account still reaches
// its data directory below and the service account reads what the web installer runs, but
// can change none of it. Only a web installer that answered gets the rest of what the run
// made handed to the service account, and that comes last, once no mode change is left to
// run over it. A failed launch leaves the whole tree the installer's, in that group, so
// that a second run can extract over it.
void closeTree(bool answered) {
  (void)ChgAccessPermissionOf("750", installPath, InstalledEntries);
  (void)ChgfilePermission("postgres", "halvern", path::Join({installPath, kDataDirName}));
  if (!answered) {
    (void)ChgfilePermissionOf("", "halvern", installPath, InstalledEntries);
    return;
  }
  std::vector<std::string> kept, handed;
  for (const auto& name : InstalledEntries) (keptByRoot(name) ? kept : handed).push_back(name);
  (void)ChgfilePermissionOf("", "halvern", installPath, kept);
  (void)ChgfilePermissionBelow("halvern", "halvern", installPath, handed);
}

WebInstaller launch(const std::string& unzipPath, bool agentonly, const std::string& tmp,
                    const std::string& postgrePath) {
  const std::string javaPath = findJavaPath(unzipPath);
  // Always checked, so that a missing runtime also shows the launcher's failure.
  const std::string javaVersion = checkJavaPath(javaPath);
  if (javaPath.empty()) {
    return {"", javaVersion, Errorf("could not find java path in {}", unzipPath + "/java")};
  }

  const std::string jarPath = findJarFile(unzipPath, kJarPrefix);
  if (jarPath.empty()) {
    return {"", javaVersion,
            Errorf("{} could not find PlinovaInstaller-xxx.jar ",
                   path::Join({unzipPath, "webInstaller"}))};
  }

  StartedJar started =
      startJarWithRetry(postgrePath, javaPath, jarPath, kFirstWebPort, agentonly, tmp);
  if (!started) {
    return {"", javaVersion, Wrapf("failed to start HalvernInstaller : {}", started.err())};
  }

  console::Write(fmt::format("{}\nHalvernInstaller URL: {}\n{}\n", kRule, *started, kRule));
  return {*started, javaVersion, {}};
}

// The names directly below the folder `dir` of `landed`, directories only when asked.
std::vector<std::string> namesBelow(const std::map<std::string, bool>& landed,
                                    const std::string& dir, bool directoriesOnly) {
  std::vector<std::string> names;
  const std::string prefix = dir + "/";
  for (auto it = landed.lower_bound(prefix); it != landed.end() && it->first.starts_with(prefix);
       ++it) {
    const std::string rest = it->first.substr(prefix.size());
    if (rest.find('/') != std::string::npos || (directoriesOnly && !it->second)) continue;
    names.push_back(rest);
  }
  return names;
}

}  // namespace

Error CheckWebInstallerParts(const std::map<std::string, bool>& landed,
                             const std::string& unzipPath) {
  const std::string runtime = JavaRuntimeDirectory(namesBelow(landed, "java", true));
  if (runtime.empty()) return Errorf("could not find java path in {}", unzipPath + "/java");
  // The launcher as the system starts it: Windows adds ".exe" to the name.
  const std::string launcher = "java/" + runtime + "/bin/java";
  const auto isFile = [&](const std::string& name) {
    const auto found = landed.find(name);
    return found != landed.end() && !found->second;
  };
  if (!isFile(launcher) && !(OS_Type == "windows" && isFile(launcher + ".exe"))) {
    return Errorf("could not find java path in {}: the archive has no {}", unzipPath + "/java",
                  launcher);
  }
  if (JarFileName(namesBelow(landed, "webInstaller", false), kJarPrefix).empty()) {
    return Errorf("{} could not find PlinovaInstaller-xxx.jar ",
                  path::Join({unzipPath, "webInstaller"}));
  }
  return {};
}

WebInstaller RunWebInstaller(const std::string& unzipPath, bool agentonly,
                             const std::string& tmpPath) {
  // On Linux the database client comes from the system's packages; on Windows from the
  // archive's own server.
  const std::string postgrePath = !OS_Name.empty()
                                      ? path::Join({"/", "usr", "bin", "psql"})
                                      : path::Join({unzipPath, "Postgre", "bin", "psql"});
  const std::string tmp = path::WithoutTrailingSeparator(tmpPath);

  // Where these cannot run (no sudo on Windows) the launch goes on regardless.
  openTree();
  WebInstaller result = launch(unzipPath, agentonly, tmp, postgrePath);
  closeTree(result.err.ok());
  return result;
}

}  // namespace Util
