#include "pkg/Util/permission/permission.h"

#include "pkg/Util/base/process.h"

namespace Util {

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
