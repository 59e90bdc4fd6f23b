#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/signature/verify.h"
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
  // The archive's checks follow (ArchiveChecks): what the install directory holds is judged
  // there, against the names the archive carries; otherwise here, where only a directory
  // that is empty or holds the install log passes.
  bool archiveKnown = false;
  // The keys the archive's signature must be made with; null: those this build trusts.
  const std::vector<Util::signature::TrustedKey>* signingKeys = nullptr;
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
  bool openTried = false;
  Util::Error openError;  // why `file` could not be opened, once tried
  bool listed = false;    // `entries` and `landed` are read
  std::vector<Util::zip::Entry> entries;
  std::map<std::string, bool> landed;  // what it puts below the install directory
  std::set<std::string> carried;       // the names it puts directly there, and its own file's
};

// The checks of the paths the operator named: the install directory (always the first),
// the temporary and working directories, and the install directory's file system.
std::vector<Check> PathChecks(const PreflightInput& in);

// What the database step needs of the system (its distribution, no data directory there
// yet), for a run whose archive is not known yet; ArchiveChecks checks it all with the
// archive's files. None with -agent.
std::vector<Check> DatabaseChecks(const PreflightInput& in);

// The checks of the archive at `zipPath`, in the order the steps would meet their faults:
// its path, its signature (checked over the opened file, with the keys the build trusts;
// none with -skipzip, which extracts nothing), its structure and what lies in the way in the
// install directory, the space it needs, what the database step needs (DatabaseChecks and the
// archive's database files) and what the web installer starts from. Those that need the archive
// read fail saying so when it could not be; they fill `archive`.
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
