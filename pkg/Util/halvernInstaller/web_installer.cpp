#include "pkg/Util/halvernInstaller/web_installer.h"

#include <fmt/format.h>

#include <cstdio>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/halvernInstaller/install_paths.h"
#include "pkg/Util/halvernInstaller/java_runtime.h"
#include "pkg/Util/halvernInstaller/launch.h"
#include "pkg/Util/permission/permission.h"

namespace Util {

namespace {

constexpr int kFirstWebPort = 8092;
constexpr const char* kJarPrefix = "PlinovaInstaller-";
constexpr const char* kRule = "--------------------------------------";

void say(const std::string& text) { console::Write(text); }

}  // namespace

WebInstaller RunWebInstaller(const std::string& unzipPath, bool agentonly,
                             const std::string& tmpPath) {
  // On Linux the database client comes from the system's packages; on Windows from the
  // archive's own server.
  const std::string postgrePath = !OS_Name.empty()
                                      ? joinPath({"/", "usr", "bin", "psql"})
                                      : joinPath({unzipPath, "Postgre", "bin", "psql"});
  const std::string tmp = removeTrailingSlash(tmpPath);

  // The web installer writes into the tree as the service account while it sets the
  // product up; where these cannot run (no sudo on Windows) the launch goes on regardless.
  (void)ChgfilePermission("halvern", "halvern", installPath);
  (void)ChgAccessPermission("777", installPath);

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
                   joinPath({unzipPath, "webInstaller"}))};
  }

  StartedJar started =
      startJarWithRetry(postgrePath, javaPath, jarPath, kFirstWebPort, agentonly, tmp);
  if (started.err) {
    return {"", javaVersion, Errorf("failed to start HalvernInstaller : {}", started.err)};
  }

  say(fmt::format("{}\nHalvernInstaller URL: {}\n{}\n", kRule, started.url, kRule));

  // Once the web installer runs, the tree is closed to other users again; the runtime
  // stays open and the database's data belongs to its server account.
  (void)ChgAccessPermission("750", installPath);
  (void)ChgAccessPermission("777", joinPath({installPath, "java"}));
  (void)ChgfilePermission("postgres", "halvern", joinPath({installPath, "pgData"}));

  return {started.url, javaVersion, {}};
}

}  // namespace Util
