#include "pkg/Util/permission/permission.h"

#include "pkg/Util/base/process.h"

namespace Util {
namespace {

// `name` as a find -name pattern that matches only itself.
std::string globLiteral(const std::string& name) {
  std::string literal;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') literal += '\\';
    literal += c;
  }
  return literal;
}

// Runs `program` with `setting` on `filepath` itself, and then with "-R" and `setting` on
// each entry directly below it but `kept` and symbolic links. -H lets an install
// directory given as a link be walked; nothing below it is followed.
Error changeAllBut(const std::string& program, const std::string& setting,
                   const std::string& filepath, const std::string& kept) {
  if (auto err = process::Run(process::Sudo({program, setting, filepath})).err) return err;
  return process::Run(process::Sudo({"find", "-H", filepath, "-mindepth", "1", "-maxdepth", "1",
                                     "!", "-name", globLiteral(kept), "!", "-type", "l", "-exec",
                                     program, "-R", setting, "{}", "+"}))
      .err;
}

}  // namespace

Error ChgfilePermission(const std::string& username, const std::string& usrgroup,
                        const std::string& filepath) {
  auto chown = process::Sudo({"chown", "-R", username + ":" + usrgroup, filepath});
  if (auto err = process::Run(chown).err) return Errorf("chown failed: {}", err);
  return {};
}

Error ChgAccessPermission(const std::string& permission, const std::string& filepath) {
  auto chmod = process::Sudo({"chmod", "-R", permission, filepath});
  if (auto err = process::Run(chmod).err) return Errorf("chmod failed: {}", err);
  return {};
}

}  // namespace Util

namespace Util {

Error ChgfilePermissionExcept(const std::string& username, const std::string& usrgroup,
                              const std::string& filepath, const std::string& kept) {
  if (auto err = changeAllBut("chown", username + ":" + usrgroup, filepath, kept)) {
    return Errorf("chown failed: {}", err);
  }
  return {};
}

Error ChgAccessPermissionExcept(const std::string& permission, const std::string& filepath,
                                const std::string& kept) {
  if (auto err = changeAllBut("chmod", permission, filepath, kept)) {
    return Errorf("chmod failed: {}", err);
  }
  return {};
}

}  // namespace Util
