#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/os_release.h"
#include "main/platform.h"
#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/trust_posix.h"
#include "pkg/Util/zip/files.h"

namespace driver {

const char* const kPlatformWord = "Linux";

void detectOS() {
  std::stringstream text;
  // The first file that opens wins; if neither does, the empty text yields "linux" with no
  // version.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (std::ifstream file(path); file) {
      text << file.rdbuf();
      break;
    }
  }
  const Distribution d = parseOsRelease(text.str());
  Util::OS_Type = "linux";
  Util::OS_Name = d.name;
  Util::OS_Version = d.version;
}

Util::Error openBrowser(const std::string& url) {
  return Util::process::Start(Util::process::Command{.program = "xdg-open", .args = {url}}).err();
}

std::string workingDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? "" : dir.string();
}

Util::Error statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  return Util::Errorf("stat {}: {}", path, std::strerror(errno));
}

std::string describeHost() {
  struct utsname u {};
  std::string kernel = "unknown";
  if (::uname(&u) == 0) kernel = fmt::format("{} {} {}", u.sysname, u.release, u.machine);
  return fmt::format("kernel: {}\nuser: real uid {} gid {}, effective uid {} gid {}\numask: {:04o}",
                     kernel, ::getuid(), ::getgid(), ::geteuid(), ::getegid(),
                     Util::zip::CurrentUmask());
}

long installLogGroup() {
  // "halvern:x:1001:postgres"; a static program cannot ask the name service itself.
  const auto found = Util::process::Run(Util::process::Command{
      .program = "getent", .args = {"group", "halvern"}, .out = Util::process::Stream::Capture});
  if (found.err) return -1;
  const std::string& line = found.output;
  // Without any colon the inner find gives npos, and adding 1 wraps to 0, so the outer search
  // fails too.
  const size_t second = line.find(':', line.find(':') + 1);
  if (second == std::string::npos) return -1;
  long gid = -1;
  const char* first = line.data() + second + 1;
  const auto [end, ec] = std::from_chars(first, line.data() + line.size(), gid);
  // The number must end at a colon: "halvern:x:1001:postgres" gives 1001, an empty or cut-off
  // field gives -1.
  return ec == std::errc() && end != first && *end == ':' ? gid : -1;
}

Util::Error AppendInstallLog(const std::string& path, std::string_view text, long group) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return Util::Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  Util::Error err;
  if (::fstat(fd, &st) != 0) {
    err = Util::Errorf("stat {}: {}", path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode) ||
             !Util::trust::Distrust(Util::trust::FactsOf(st), ::geteuid(), false).empty()) {
    err = Util::Errorf("{} is not a file of the installer's own", path);
  } else if ((st.st_mode & 07777) != 0640 && ::fchmod(fd, 0640) != 0) {
    err = Util::Errorf("chmod {}: {}", path, std::strerror(errno));
  } else if (group >= 0 && st.st_gid != static_cast<gid_t>(group) &&
             ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
    err = Util::Errorf("chown {}: {}", path, std::strerror(errno));
  } else if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err = Util::Errorf("write {}: {}", path, std::strerror(errno));
  }
  ::close(fd);
  return err;
}

}  // namespace driver
