#include "pkg/Util/halvernInstaller/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/command/command_builder.h"
#include "pkg/Util/halvernInstaller/listener_owner.h"
#include "pkg/Util/halvernInstaller/readiness.h"
#include "pkg/Util/halvernInstaller/run_command.h"
#include "pkg/Util/postgre/network.h"

namespace Util {

namespace fs = std::filesystem;

namespace {

// The host of the web installer's address. Agent-only runs provision no database and
// leave Postgre_IP empty; the machine's own address then serves, so that the browser of
// a remote operator can reach the web installer too.
std::string launchHost() {
  if (!Postgre_IP.empty()) return Postgre_IP;
  LocalIPv4 local = getLocalIPv4();
  if (!local.err && !local.address.empty()) return local.address;
  return "127.0.0.1";
}

std::string toSlash(std::string path) {
  std::replace(path.begin(), path.end(), static_cast<char>(fs::path::preferred_separator), '/');
  return path;
}

}  // namespace

std::string findJarFile(const std::string& jarpath, const std::string& prefix) {
  const std::string jarBasePath = path::Join({jarpath, "webInstaller"});
  std::error_code ec;
  fs::directory_iterator it(FsPath(jarBasePath), ec);
  if (ec) return "";
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(PathText(it->path().filename()));
  }
  if (ec) return "";
  const std::string name = JarFileName(std::move(names), prefix);
  return name.empty() ? "" : path::Join({jarBasePath, name});
}

std::string JarFileName(std::vector<std::string> names, const std::string& prefix) {
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.starts_with(prefix) && name.ends_with(".jar")) return name;
  }
  return "";
}

StartedJar startJarWithRetry(const std::string& postgrePath, const std::string& javaPath,
                             const std::string& jarPath, int startPort, bool agentonly,
                             const std::string& tmpPath) {
  using Clock = std::chrono::steady_clock;
  const LaunchTiming t = TheSystem().launch;
  const Clock::time_point deadline = Clock::now() + t.budget;
  const std::string host = launchHost();
  const std::string jarName = path::Base(jarPath);

  for (int port = startPort;; ++port) {
    if (Clock::now() >= deadline) return Error::New("no available port");
    if (!isPortAvailable(port)) continue;

    const std::string url = fmt::format("http://{}:{}", host, port);
    console::Write(fmt::format("starting {} at port {}...\n", jarName, port));
    if (Debug)
      console::Write(fmt::format("{}  [ToSlash]  {}\n", postgrePath, toSlash(postgrePath)));

    CommandBuilder builder = NewCommandBuilder(javaPath);
    builder.AddJar(jarPath).AddTmpDir(tmpPath).AddUser(SudoUser).AddSqlPath(postgrePath);
    builder.AddPort(port);
    if (agentonly) {
      builder.AddLiteAgent();
    } else if (!Postgre_IP.empty() && !Postgre_Port.empty()) {
      builder.AddLiteConnection(Postgre_IP, Postgre_Port);
    }
    const BuiltCommand cmd = builder.Build();
    const process::Started started = runCommand(cmd.command, cmd.args);
    if (!started) return Wrapf("failed to start {}: {}", jarName, started.err());
    runlog::Line(fmt::format("web installer: port {}, process id {}", port, *started));

    std::this_thread::sleep_for(t.settle);
    // A web installer that accepts the connection and never answers must not hold the run
    // for ever: the request gets what is left of the budget, but never less than the floor.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const HttpAnswer answer = httpGet(url, std::max(left, t.requestFloor));
    if (answer.err || answer.status != 200) {
      runlog::Line(fmt::format(
          "web installer: port {}: {}", port,
          answer.err ? answer.err.message() : fmt::format("answered status {}", answer.status)));
      continue;
    }
    // The operator types the product's credentials at this address: an answer counts only
    // from the instance started here. Another local account's listener on this address
    // alone is passed over like an instance that gave no 200.
    const Error owner = CheckListenerOwner(*started, host, port);
    runlog::Line(fmt::format("web installer: port {}: answered status 200{}{}", port,
                             owner ? "; passed over: " : "", owner.message()));
    if (owner.ok()) return url;
  }
}

}  // namespace Util
