#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/Util/SystemContext/context.h"
#include "tests/support/files.h"
#include "tests/support/java_version.h"
#include "tests/support/own_network.h"
#include "tests/support/started.h"

// Runs a test in a scratch working directory, where the stand-in web installer writes its
// app.log, and in a network namespace of its own (own_network.h), where the ports from 8092
// on that the launch tries are free whatever else runs on the machine; ends every instance
// that the test started.
namespace Util::testing_support {

inline const std::string kStandInDir = HALVERN_STANDIN_DIR;
inline const std::string kStandInJar = kStandInDir + "/webInstaller/PlinovaInstaller-1.0.0.jar";
inline const std::string kStandInJava = kStandInDir + "/java/jdk-17/bin/java";

using Record = std::vector<std::string>;

class StandInTest : public OwnNetworkTest {
 protected:
  void SetUp() override {
    OwnNetworkTest::SetUp();
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
    ::setenv("STANDIN_DELAY_MS", "300", 1);
    Postgre_IP = "127.0.0.1";
    Postgre_Port = "5432";
    SudoUser = "root";
    Debug = false;
  }

  void TearDown() override {
    // The instances are the test's own children, never reaped by process::Start: end and
    // reap each, so that none outlives the test and keeps its namespace.
    std::vector<pid_t> pids;
    for (const Record& r : records("start")) {
      if (r.size() > 1 && r[1].starts_with("pid=")) pids.push_back(std::stoi(r[1].substr(4)));
    }
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t pid : pids) {
      WaitGone(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::max(until - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero())));
    }
    std::filesystem::current_path(oldDir_);
    ::unsetenv("STANDIN_DELAY_MS");
    ::unsetenv("STANDIN_NOT_FOUND_PORTS");
  }

  // What `launch` returns, with what it printed meanwhile in `printed`. Standard output
  // comes back even when it throws: the exception then fails this case alone, and the
  // cases after it print and capture as they would.
  template <typename F>
  static auto Printing(std::string& printed, F&& launch) {
    struct Restore {
      std::string& printed;
      ~Restore() { printed = ::testing::internal::GetCapturedStdout(); }
    };
    ::testing::internal::CaptureStdout();
    const Restore restore{printed};
    return launch();
  }

  // The app.log records of one kind, fields split at tabs, the kind included.
  std::vector<Record> records(const std::string& kind) const {
    std::vector<Record> found;
    std::istringstream lines(Util::testing_support::ReadFile(work_.path() / "app.log"));
    for (std::string line; std::getline(lines, line);) {
      Record r;
      size_t start = 0;
      for (;;) {
        const size_t tab = line.find('\t', start);
        r.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      if (r[0] == kind) found.push_back(r);
    }
    return found;
  }

  const Util::testing_support::ScopedTempDir& work() const { return work_; }

 private:
  Util::testing_support::ScopedTempDir work_;
  std::filesystem::path oldDir_;
};

}  // namespace Util::testing_support
