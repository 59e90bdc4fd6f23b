#include "main/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "main/install_directory.h"
#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/trust.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/halvernInstaller/web_installer.h"
#include "pkg/Util/permission/ownership.h"
#include "pkg/Util/postgre/postgres.h"
#include "pkg/Util/signature/verify.h"
#include "pkg/Util/zip/extract.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/free_space.h"
#include "pkg/Util/zip/landed.h"
#include "pkg/Util/zip/top_level.h"
#include "pkg/Util/zip/unzip.h"

namespace driver {
namespace {

namespace trust = Util::trust;

// The texts the steps end with when they fail on what these checks find.
constexpr const char* kInstallPathError = "init file path error : ";
constexpr const char* kTmpPathError = "tmp file path error : ";
constexpr const char* kWorkDirError = "working directory error : ";
constexpr const char* kZipPathError = "Failed to get valid ZIP path: ";
constexpr const char* kExtractionError =
    "transfer file faild, please check related file has been closed : ";
constexpr const char* kDatabaseError = "[error]: ";
constexpr const char* kSignatureError = "archive signature error : ";
// A check that needs what an earlier one failed to give.
constexpr const char* kNotChecked = "not checked: the archive could not be read";

Util::Error checkInstallDirectory(const PreflightInput& in) {
  if (auto err = CheckInstallDirectoryPath(in.installDir)) return err;
  if (!in.archiveKnown) {
    if (auto err = CheckInstallDirectoryContents(in.installDir, nullptr)) return err;
  }
  if (auto err = trust::CheckChain(in.installDir, trust::Target::Directory)) return err;
  std::error_code ec;
  if (!std::filesystem::exists(Util::FsPath(in.installDir), ec)) return {};
  // One that stands already must be root's own, as the extraction and the database step
  // require; used as it stands, all of it.
  if (auto err = Util::CheckOwnDirectory(in.installDir)) return err;
  if (in.skipzip) return Util::zip::CheckTrustedTree(in.installDir, {"pgData"});
  return {};
}

// Opens the archive once, for every check after: the signature is checked over the same
// open file that is listed and extracted.
Util::Error openOnce(const std::string& zipPath, CheckedArchive* archive) {
  if (!archive->openTried) {
    archive->openTried = true;
    archive->openError = Util::OpenArchive(zipPath, archive->file.get());
    archive->opened = archive->openError.ok();
  }
  return archive->openError;
}

// Whether the opened archive carries a valid signature of a key this build trusts; a build
// that trusts none (a developer's) checks nothing and says so in the install log.
Util::Error checkSignature(const PreflightInput& in, const std::string& zipPath,
                           CheckedArchive* archive) {
  if (!archive->trusted) return Util::Error::New(kNotChecked);
  std::vector<Util::signature::TrustedKey> builtIn;
  if (in.signingKeys == nullptr) {
    if (auto err = Util::signature::BuiltInKeys(&builtIn)) return err;
  }
  const auto& keys = in.signingKeys != nullptr ? *in.signingKeys : builtIn;
  if (keys.empty()) {
    Util::runlog::Line(
        "archive signature: not verified: this build trusts no key (a developer build; a "
        "release is built with HALVERN_TRUSTED_KEYS)");
    return {};
  }
  if (auto err = openOnce(zipPath, archive)) return err;
  Util::signature::Verified verified;
  if (auto err = Util::signature::CheckArchive(*archive->file, keys, &verified)) return err;
  Util::runlog::Line(
      fmt::format("archive signature: verified with key {} ({}); trusted comment: {}",
                  Util::signature::KeyIdText(verified.key->key.id), verified.key->label,
                  verified.trustedComment));
  return {};
}

// Whether two paths name one directory that stands.
bool sameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(Util::FsPath(a.empty() ? "." : a),
                                     Util::FsPath(b.empty() ? "." : b), ec) &&
         !ec;
}

}  // namespace

std::vector<Check> PathChecks(const PreflightInput& in) {
  std::vector<Check> checks;
  checks.push_back(
      {"install directory", kInstallPathError, [in] { return checkInstallDirectory(in); }});
  if (!in.tmp.empty()) {
    checks.push_back({"temporary directory", kTmpPathError,
                      [in] { return trust::CheckChain(in.tmp, trust::Target::Directory); }});
  }
  // The web installer, running as root, writes its log there.
  checks.push_back({"working directory", kWorkDirError,
                    [in] { return trust::CheckChain(in.workDir, trust::Target::Directory); }});
  checks.push_back({"file system", kInstallPathError,
                    [in] { return Util::zip::CheckProgramsMayRun(in.installDir); }});
  return checks;
}

std::vector<Check> DatabaseChecks(const PreflightInput& in) {
  if (in.agent) return {};
  return {{"database", kDatabaseError,
           [in] { return Util::CheckDatabasePrerequisites(in.installDir, nullptr); }}};
}

std::vector<Check> ArchiveChecks(const PreflightInput& in, const std::string& zipPath,
                                 CheckedArchive* archive) {
  std::vector<Check> checks;
  // What root extracts and then runs parts of: root's or the operator's, below directories
  // only they can change. With -skipzip the path may name a tree extracted before.
  checks.push_back(
      {"archive path", kZipPathError, [in, zipPath, archive]() -> Util::Error {
         if (auto err = trust::CheckChain(zipPath, in.skipzip ? trust::Target::ExistingAnything
                                                              : trust::Target::ExistingFile)) {
           return err;
         }
         archive->trusted = true;
         return {};
       }});
  // Checked over the opened file before anything of the archive is parsed or used.
  if (!in.skipzip) {
    checks.push_back({"archive signature", kSignatureError,
                      [in, zipPath, archive] { return checkSignature(in, zipPath, archive); }});
  }
  // Opened once, here (or by the signature's check): every later read of the archive is of this one
  // file, whatever stands at the path later. With -skipzip the tree is used as it stands, and the
  // path may name the tree itself.
  checks.push_back({"archive", kExtractionError, [in, zipPath, archive]() -> Util::Error {
                      if (!archive->trusted) return Util::Error::New(kNotChecked);
                      // With -skipzip an archive that cannot be listed is no failure: the
                      // tree's own entries then stand for the archive's.
                      const auto failed = [&](Util::Error err) {
                        return in.skipzip ? Util::Error() : err;
                      };
                      if (auto err = openOnce(zipPath, archive)) return failed(std::move(err));
                      auto entries = Util::ListArchive(*archive->file);
                      if (!entries) return failed(entries.err());
                      archive->entries = std::move(*entries);
                      auto landed = Util::zip::LandedPaths(archive->entries);
                      if (!landed) return failed(landed.err());
                      archive->landed = std::move(*landed);
                      archive->listed = true;
                      if (in.skipzip) return {};
                      if (std::none_of(archive->entries.begin(), archive->entries.end(),
                                       [](const auto& e) { return !e.mode.isDir; })) {
                        return Util::Error::New("zip contains no files to extract");
                      }
                      return Util::zip::CheckDestination(archive->entries, in.installDir);
                    }});
  // What the install directory holds already: the archive's own names, the archive itself
  // and its signature file, or a log of an earlier run; with an archive that could not be listed,
  // nothing else.
  checks.push_back(
      {"install directory contents", kInstallPathError, [in, zipPath, archive]() -> Util::Error {
         if (!archive->listed) {
           return CheckInstallDirectoryContents(in.installDir, nullptr);
         }
         for (const std::string& name : Util::TopLevelNames(archive->landed)) {
           archive->carried.insert(name);
         }
         if (sameDirectory(Util::path::Dir(zipPath), in.installDir)) {
           archive->carried.insert(Util::path::Base(zipPath));
           archive->carried.insert(Util::path::Base(Util::signature::SignatureFileOf(zipPath)));
         }
         return CheckInstallDirectoryContents(in.installDir, &archive->carried);
       }});
  if (in.skipzip) return checks;
  checks.push_back({"free space", kExtractionError, [in, archive]() -> Util::Error {
                      if (!archive->listed) return Util::Error::New(kNotChecked);
                      const std::string dest = Util::path::Clean(in.installDir);
                      if (auto err = Util::zip::CheckFreeSpace(archive->entries, dest)) return err;
                      return Util::zip::CheckFreeInodes(archive->entries, dest);
                    }});
  if (!in.agent) {
    checks.push_back({"database", kDatabaseError, [in, archive]() -> Util::Error {
                        if (!archive->listed) return Util::Error::New(kNotChecked);
                        return Util::CheckDatabasePrerequisites(in.installDir, &archive->landed);
                      }});
  }
  // The web installer's step shows its failure as it is.
  checks.push_back({"web installer files", "", [in, archive]() -> Util::Error {
                      if (!archive->listed) return Util::Error::New(kNotChecked);
                      return Util::CheckWebInstallerParts(archive->landed, in.installDir);
                    }});
  return checks;
}

Failure RunUntilFailure(const std::vector<Check>& checks) {
  for (const Check& check : checks) {
    if (auto err = check.run()) {
      std::string text = check.consolePrefix + err.message() + "\n";
      return {std::move(err), std::move(text)};
    }
  }
  return {};
}

bool RunAndReport(const std::vector<Check>& checks) {
  bool passed = true;
  for (const Check& check : checks) {
    const Util::Error err = check.run();
    Util::console::Write(
        fmt::format("check {}: {}{}\n", check.name, err ? "failed: " : "ok", err.message()));
    passed = passed && err.ok();
  }
  return passed;
}

}  // namespace driver
