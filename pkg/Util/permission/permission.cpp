/*
 * Turns owner and mode changes into chown, chmod and find argument lists and runs them through
 * sudo. A path stays one list element, so blanks in it need no quoting. Calls that take entry
 * names first look these up from within the installer and pass on just the ones that qualify. A
 * failed run comes back wrapped as a chown or chmod failure, and success is an empty Error.
 */
#include "pkg/Util/permission/permission.h"

#include <filesystem>
#include <system_error>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/utf8_path.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

// The entries of `names` that stand directly below `root` as themselves: what is missing
// is skipped, and so is a symbolic link, whose target is not the product's.
std::vector<std::string> presentEntries(const std::string& root,
                                        const std::vector<std::string>& names) {
  std::vector<std::string> present;
  for (const auto& name : names) {
    const std::string entry = path::Join({root, name});
    std::error_code ec;
    // symlink_status examines the entry itself, where status would follow it, so a link shows up
    // as a link even when its target is a directory.
    const fs::file_type type = fs::symlink_status(FsPath(entry), ec).type();
    if (ec || type == fs::file_type::not_found || type == fs::file_type::symlink) continue;
    present.push_back(entry);
  }
  return present;
}

// Runs `program` with "-R" and `setting` on the named entries directly below `root`, all in
// one run; nothing runs when none of them is present.
Error changeBelow(const std::string& program, const std::string& setting, const std::string& root,
                  const std::vector<std::string>& names) {
  std::vector<std::string> args = {program, "-R", setting};
  const std::vector<std::string> entries = presentEntries(root, names);
  // Without a path operand chown and chmod exit with a usage error, so having nothing to change
  // must return before the run.
  if (entries.empty()) return {};
  args.insert(args.end(), entries.begin(), entries.end());
  return process::Run(process::Sudo(std::move(args))).err;
}

// Runs `program` with `setting` on `root` itself, and then on the named entries below it.
Error changeEntries(const std::string& program, const std::string& setting, const std::string& root,
                    const std::vector<std::string>& names) {
  // There is no -R here, so entries that were not named keep their owner and mode. When this run
  // fails, nothing below root is touched.
  if (auto err = process::Run(process::Sudo({program, setting, root})).err) return err;
  return changeBelow(program, setting, root, names);
}

}  // namespace

Error ChgfilePermission(const std::string& username, const std::string& usrgroup,
                        const std::string& filepath) {
  auto chown = process::Sudo({"chown", "-R", username + ":" + usrgroup, filepath});
  if (auto err = process::Run(chown).err) return Wrapf("chown failed: {}", err);
  return {};
}

Error GiveHomeTo(const std::string& account, const std::string& home) {
  // The group carries the account's name, so a group of that name has to exist.
  const std::string owner = account + ":" + account;
  // Both bracketed groups must hold: a directory or a single-link file, and a wrong user or group.
  // Directories are exempt from the link test because their count usually exceeds 1. A file
  // account:root with one link is changed; root's file with two links is not. Ending in "+" makes
  // find exit non-zero when a chown fails.
  auto find = process::Sudo({"find",   path::Absolute(home),
                             "-xdev",  "(",
                             "-type",  "d",
                             "-o",     "-links",
                             "1",      ")",
                             "(",      "!",
                             "-user",  account,
                             "-o",     "!",
                             "-group", account,
                             ")",      "-execdir",
                             "chown",  "-h",
                             owner,    "{}",
                             "+"});
  if (auto err = process::Run(find).err) return Wrapf("chown failed: {}", err);
  return {};
}

Error ChgAccessPermission(const std::string& permission, const std::string& filepath) {
  auto chmod = process::Sudo({"chmod", "-R", permission, filepath});
  if (auto err = process::Run(chmod).err) return Wrapf("chmod failed: {}", err);
  return {};
}

Error ChgAccessPermissionAs(const std::string& account, const std::string& permission,
                            const std::string& filepath) {
  // Only its owner or root may change an entry's mode, so a foreign entry in the tree makes this
  // run fail.
  auto chmod = process::SudoAs(account, {"chmod", "-R", permission, path::Absolute(filepath)});
  if (auto err = process::Run(chmod).err) return Wrapf("chmod failed: {}", err);
  return {};
}

Error ChgfilePermissionOf(const std::string& username, const std::string& usrgroup,
                          const std::string& root, const std::vector<std::string>& entries) {
  // An empty username leaves ":group", which chown reads as a change of group alone.
  if (auto err = changeEntries("chown", username + ":" + usrgroup, root, entries)) {
    return Wrapf("chown failed: {}", err);
  }
  return {};
}

Error ChgfilePermissionBelow(const std::string& username, const std::string& usrgroup,
                             const std::string& root, const std::vector<std::string>& entries) {
  if (auto err = changeBelow("chown", username + ":" + usrgroup, root, entries)) {
    return Wrapf("chown failed: {}", err);
  }
  return {};
}

Error ChgAccessPermissionOf(const std::string& permission, const std::string& root,
                            const std::vector<std::string>& entries) {
  // Files and directories get the same mode: 750 also makes plain files below an entry executable
  // for owner and group.
  if (auto err = changeEntries("chmod", permission, root, entries)) {
    return Wrapf("chmod failed: {}", err);
  }
  return {};
}

}  // namespace Util
