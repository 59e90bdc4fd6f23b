#include <fmt/format.h>

#include <filesystem>

#include "pkg/Util/base/console.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/secret.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/command/user.h"
#include "pkg/Util/permission/permission.h"
#include "pkg/Util/permission/terminal.h"

namespace Util {
namespace {

constexpr int kPasswordAttempts = 3;

// One attempt: read the password, create the account unless it exists already, set the
// password. False (with nothing printed) when the read or the creation fails.
bool tryCreateUser(const std::string& username, int attempt) {
  const std::string prompt =
      fmt::format("Please enter password for user [{}] (retry time: {}/{} ): ", username, attempt,
                  kPasswordAttempts);
  // Not dumpable until the password and its copy for chpasswd are wiped.
  const CoreDumpsOff noCore;
  SecretText secret;
  std::string& password = secret.text();
  const bool read = readPassword(prompt, password);
  console::Write("\n");
  // An unreadable or empty answer would set an empty password: the attempt ends instead.
  if (!read || password.empty()) return false;

  // An earlier attempt may have created the account and failed only at the password.
  if (!userExists(username)) {
    if (process::Run(process::Sudo({"useradd", "-m", username})).err) return false;
  }
  process::Command chpasswd = process::Sudo({"chpasswd"});
  // Its own complaint goes to the install log; what it is given never does.
  chpasswd.out = chpasswd.err = process::Stream::Capture;
  std::string& input = chpasswd.input.emplace();
  input.reserve(username.size() + 1 + password.size());
  input.append(username).append(":").append(password);
  const Error err = process::Run(chpasswd).err;
  WipeSecret(input);
  if (err) {
    console::Write(fmt::format("setting password failed {} \n", err));
    return false;
  }
  return true;
}

}  // namespace

Error createUserWithRetry(const std::string& username) {
  for (int attempt = 1; attempt <= kPasswordAttempts; ++attempt) {
    if (tryCreateUser(username, attempt)) return {};
  }
  return Error::New("failed to set password for [Halvern]");
}

Error AlterHalvernPriviledge() {
  if (!userExists("halvern")) {
    if (auto err = createUserWithRetry("halvern")) {
      return Wrapf("failed to create Halvern user: {}\n", err);
    }
    console::Write("create Halvern user successfully!\n");
  }
  if (auto err = GiveHomeTo("halvern", "/home/halvern")) return err;
  return CloseHomeOf("halvern", "/home/halvern");
}

Error CloseHomeOf(const std::string& account, const std::string& home) {
  // The account itself changes the modes: it owns every name below now, and a link it
  // swapped in would lead root's chmod out of the home.
  const Error err = ChgAccessPermissionAs(account, "700", home);
  if (!err) return {};
  // A name the account swaps for a link to a file not its own while chmod walks fails the
  // walk; the home is closed all the same when the home itself ends 700.
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(FsPath(home), ec);
  const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
  if (!ec && st.type() == std::filesystem::file_type::directory &&
      (st.permissions() & others) == std::filesystem::perms::none) {
    return {};
  }
  return err;
}

}  // namespace Util
