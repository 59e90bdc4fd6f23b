#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/reader.h"

// What a run checks before its first change: everything a later step would certainly fail
// on that can be known while nothing has changed. A run stops at the first failure with the
// text the later step would have ended with; -check runs them all and lists each.
namespace driver {

// What the checks look at.
struct PreflightInput {
  std::string installDir;
  std::string tmp;      // -tmp; empty when not given
  std::string workDir;  // the installer's working directory
  bool agent = false;
  bool skipzip = false;
};

// One check: its name as -check lists it, what the console shows before its reason in a
// run (the later step's own words), and the check itself.
struct Check {
  std::string name;
  std::string consolePrefix;
  std::function<Util::Error()> run;
};

// The archive as the checks opened and read it, kept for the extraction: opened once.
struct CheckedArchive {
  std::unique_ptr<Util::zip::ArchiveFile> file = std::make_unique<Util::zip::ArchiveFile>();
  bool trusted = false;  // its path passed
  bool opened = false;   // `file` is open
  bool listed = false;   // `entries` and `landed` are read
  std::vector<Util::zip::Entry> entries;
  std::map<std::string, bool> landed;  // what it puts below the install directory
};

// The checks that need no archive: the install, temporary and working directories, the
// install directory's file system, and what the database step needs of the system.
std::vector<Check> PathChecks(const PreflightInput& in);

// The checks of the archive at `zipPath`, in the order the steps would meet their faults:
// its path, its structure, the space it needs, and the parts the database step and the web
// installer need. Each runs only once those before it passed (else it fails saying so);
// they fill `archive`.
std::vector<Check> ArchiveChecks(const PreflightInput& in, const std::string& zipPath,
                                 CheckedArchive* archive);

// Runs `checks` in order up to the first failure, returned with the console text the
// later step would end with.
struct Failure {
  Util::Error err;
  std::string consoleText;
};
Failure RunUntilFailure(const std::vector<Check>& checks);

// Runs every check and writes one line each: "check <name>: ok" or "check <name>: failed:
// <reason>". True when all passed.
bool RunAndReport(const std::vector<Check>& checks);

}  // namespace driver
