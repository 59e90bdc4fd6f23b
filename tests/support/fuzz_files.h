#pragma once

// Scratch files for the configuration fuzz targets: one directory per process, named
// after it. libFuzzer often ends a process without running exit handlers, so each run
// first removes the directories of processes that are gone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/files.h"

namespace Util::testing_support {

inline const std::filesystem::path& scratchDir() {
  // Never destroyed: the exit handler still needs it after static destructors ran.
  static const std::filesystem::path* dir = [] {
    namespace fs = std::filesystem;
    // A memory file system where there is one: the disk would set the pace otherwise.
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string prefix = "halvern-fuzz-";
    for (const auto& e : fs::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string pid = name.substr(prefix.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!fs::exists(fs::path("/proc") / pid, ec)) fs::remove_all(e.path(), ec);
    }
    const fs::path own = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(own, ec);
    if (!fs::create_directory(own, ec)) {
      std::fprintf(stderr, "cannot create %s: %s\n", own.c_str(), ec.message().c_str());
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(), ec);
    });
    return new fs::path(own);
  }();
  return *dir;
}

using Util::testing_support::ReadFile;
using Util::testing_support::WriteFile;

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace Util::testing_support
