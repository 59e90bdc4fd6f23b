#pragma once

// Fixtures for the extraction tests: scratch directories, archives written by real zip
// writers, and the state of the extracted tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/Util/base/process.h"
#include "tests/support/files.h"

namespace Util::zip::testutil {

namespace fs = std::filesystem;

// A scratch directory below /tmp that everyone may read, removed afterwards.
class TempDir : public testsupport::ScopedTempDir {
 public:
  TempDir() : ScopedTempDir("halvern-unzip", fs::perms(0755), "/tmp") {}
};

using testsupport::ReadFile;
using testsupport::WriteFile;

// Runs a program to completion; its output goes into the failure message.
inline ::testing::AssertionResult run(const std::string& program, std::vector<std::string> args,
                                      const std::string& cwd = "") {
  process::Command c{.program = program, .args = std::move(args), .workingDir = cwd};
  c.out = c.err = process::Stream::Capture;
  process::Result r = process::Run(c);
  if (r.err) {
    return ::testing::AssertionFailure() << process::Display(c) << ": " << r.err.message() << "\n"
                                         << r.output;
  }
  return ::testing::AssertionSuccess();
}

// Runs a Python program (Python's zipfile is one of the writers under test).
inline ::testing::AssertionResult python(const std::string& code,
                                         std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"-c", code});
  return run("python3", std::move(args));
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The thread count once a first thread has come and gone: a sanitizer's runtime starts a
// helper thread of its own the first time the process makes a thread, which must not
// count as a thread the extraction left behind.
inline int settledThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

// Every path below `root`, relative and sorted.
inline std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The account AsAnotherUser runs as when the tests run as root: "nobody".
inline constexpr uid_t kAnotherUid = 65534;

inline bool RunsAsRoot() { return ::geteuid() == 0; }

// Runs `plant` as an ordinary account when the test runs as root, as another local user
// would; returns whether it succeeded. Without root it runs as the test's own user.
inline bool AsAnotherUser(const std::function<bool()>& plant) {
  if (!RunsAsRoot()) return plant();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(kAnotherUid) != 0 || ::setuid(kAnotherUid) != 0) ::_exit(3);
    ::_exit(plant() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lets another account put something into `dir`, as a tree once open to it would have:
// `dir` is writable by all while `plant` runs as that account (AsAnotherUser), and
// closed again (0755) afterwards.
inline bool PlantAsAnotherUser(const std::string& dir, const std::function<bool()>& plant) {
  if (::chmod(dir.c_str(), 0777) != 0) return false;
  const bool planted = AsAnotherUser(plant);
  return ::chmod(dir.c_str(), 0755) == 0 && planted;
}

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace Util::zip::testutil
