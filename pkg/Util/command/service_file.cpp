#include "pkg/Util/command/service_file.h"

#include <filesystem>
#include <system_error>

#include "pkg/Util/base/process.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

constexpr const char* unitFileName = "postgresql-16.service";
constexpr const char* systemUnitDir = "/usr/lib/systemd/system";
// Present only while SELinux is enabled.
constexpr const char* selinuxEnforce = "/sys/fs/selinux/enforce";

// The path without "." and ".." elements, doubled or trailing separators; "." for an
// empty path.
std::string cleanPath(const std::string& path) {
  std::string cleaned = fs::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace

namespace detail {

std::string sedReplacementEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // "|" would end the replacement, "&" would insert the matched line, "\" would start
    // an escape, and a bare line break would end the sed command.
    if (c == '|' || c == '&' || c == '\\' || c == '\n') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Error updateServiceFile(const std::string& dataPath, bool selinuxEnabled) {
  // The setting names the directory with a slash at its end; a backslash there would
  // make systemd continue the line.
  std::string dir = cleanPath(dataPath);
  if (!dir.ends_with('/')) dir += '/';
  const std::string localServicePath = (fs::path(dir) / unitFileName).string();
  const std::string systemServicePath = (fs::path(systemUnitDir) / unitFileName).string();

  const std::string expression =
      fmt::format("s|^Environment=PGDATA=.*|Environment=PGDATA={}|", sedReplacementEscape(dir));
  if (auto err = process::Run(process::Sudo({"sed", "-i", expression, localServicePath})).err) {
    return Errorf("failed to modify service: {}\nCommand: {}", err,
                  fmt::format("sudo sed -i 's|^Environment=PGDATA=.*|Environment=PGDATA={}|' {}",
                              dir, localServicePath));
  }
  auto copy = process::Sudo({"rsync", "-a", "--delete", localServicePath, systemUnitDir});
  if (auto err = process::Run(copy).err) {
    return Errorf("failed to replace postgresql-16.service: {}\n", err);
  }
  if (selinuxEnabled) {
    auto label = process::Sudo({"chcon", "--reference", systemUnitDir, systemServicePath});
    if (auto err = process::Run(label).err) {
      return Errorf("failed to modify postgresql-16.service context : {}\n", err);
    }
  }
  return {};
}

}  // namespace detail

Error updateServiceFile(const std::string& dataPath) {
  std::error_code ec;
  return detail::updateServiceFile(dataPath, fs::exists(selinuxEnforce, ec));
}

}  // namespace Util
