#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/os_release.h"
#include "main/platform.h"
#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/process.h"

namespace driver {

const char* const kPlatformWord = "Linux";

void detectOS() {
  std::stringstream text;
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
  return Util::process::Start(Util::process::Command{.program = "xdg-open", .args = {url}});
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

Util::Error AppendInstallLog(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return Util::Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  Util::Error err;
  if (::fstat(fd, &st) != 0) {
    err = Util::Errorf("stat {}: {}", path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    err = Util::Errorf("{} is not a file of the installer's own", path);
  } else if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err = Util::Errorf("write {}: {}", path, std::strerror(errno));
  }
  ::close(fd);
  return err;
}

}  // namespace driver
