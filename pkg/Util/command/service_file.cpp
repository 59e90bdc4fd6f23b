#include "pkg/Util/command/service_file.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/utf8.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

constexpr const char* unitFileName = "postgresql-16.service";
constexpr const char* systemUnitDir = "/usr/lib/systemd/system";
// Present only while SELinux is enabled.
constexpr const char* selinuxEnforce = "/sys/fs/selinux/enforce";

// The path made absolute against the working directory, without "." and ".."
// elements, doubled or trailing separators. systemd resolves nothing against a working
// directory, so a relative path would name another directory there.
std::string absoluteCleanPath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path.empty() ? "." : path, ec);
  if (ec) absolute = path;
  return absolute.empty() ? "" : path::Clean(absolute.string());
}

// True when `text` is well-formed UTF-8, which systemd demands of every environment value.
bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = DecodeUtf8(text, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Error CheckUnitFilePath(const std::string& path) {
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // A line break would end the setting's line; systemd refuses the other control
    // characters (a tab is allowed) in an environment value.
    if ((b < 0x20 && c != '\t') || b == 0x7f) {
      return Errorf(
          "the path {} cannot be written into a systemd unit file: it holds a line "
          "break or another control character",
          detail::quoteForDisplay(path));
    }
  }
  if (!isUtf8(path)) {
    return Errorf("the path {} cannot be written into a systemd unit file: it is not valid UTF-8",
                  detail::quoteForDisplay(path));
  }
  return {};
}

namespace detail {

std::string quoteForDisplay(const std::string& text) {
  std::string shown = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += c;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (b < 0x20 || b == 0x7f) {
      shown += fmt::format("\\x{:02x}", b);
    } else {
      shown += c;
    }
  }
  return shown + '"';
}

bool IsPlainUnitWord(const std::string& text) {
  for (char c : text) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && std::string_view("/._-+@:,").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string systemdAssignment(const std::string& name, const std::string& value) {
  if (IsPlainUnitWord(value)) return name + "=" + value;
  // Inside double quotes systemd takes a backslash as the start of an escape and "%" as
  // the start of a specifier; blanks and single quotes stand for themselves.
  std::string quoted = "\"" + name + "=";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + '"';
}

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
  std::string dir = absoluteCleanPath(dataPath);
  if (!dir.ends_with('/')) dir += '/';
  if (auto err = CheckUnitFilePath(dir)) return err;
  const std::string localServicePath = (fs::path(dir) / unitFileName).string();
  const std::string systemServicePath = (fs::path(systemUnitDir) / unitFileName).string();

  // A path of plain characters is written as it is. Any other goes whole into systemd's
  // quotes, so that blanks, quotes, backslashes and "%" reach PGDATA unchanged; its edit
  // also finds a line already quoted (by an earlier edit).
  const std::string assignment = systemdAssignment("PGDATA", dir);
  const char* setting =
      IsPlainUnitWord(dir) ? "^Environment=PGDATA=.*" : "^Environment=\"\\?PGDATA=.*";
  const std::string expression =
      fmt::format("s|{}|Environment={}|", setting, sedReplacementEscape(assignment));
  if (auto err = process::Run(process::Sudo({"sed", "-i", expression, localServicePath})).err) {
    return Errorf("failed to modify service: {}\nCommand: {}", err,
                  fmt::format("sudo sed -i 's|{}|Environment={}|' {}", setting, assignment,
                              localServicePath));
  }
  // A fresh file of root's with the mode every unit has, whoever owns the copy in the data
  // directory and whatever its mode.
  auto install = process::Sudo(
      {"install", "-o", "root", "-g", "root", "-m", "0644", localServicePath, systemServicePath});
  if (auto err = process::Run(install).err) {
    return Wrapf("failed to replace postgresql-16.service: {}\n", err);
  }
  if (selinuxEnabled) {
    auto label = process::Sudo({"chcon", "--reference", systemUnitDir, systemServicePath});
    if (auto err = process::Run(label).err) {
      return Wrapf("failed to modify postgresql-16.service context : {}\n", err);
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
