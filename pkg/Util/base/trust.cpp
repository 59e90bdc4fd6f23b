/*
 * Judges one file system object from facts already gathered, without touching the file system
 * itself. Distrust tests kind, owner, link count and mode in that order, and the first failure
 * supplies the message.
 */
#include "pkg/Util/base/trust.h"

#include <fmt/format.h>

namespace Util::trust {

namespace {

// Write bits of group and others: 0775 & 0022 leaves 0020 and is refused, 0755 leaves nothing.
constexpr uint32_t kWritableByOthers = 0022;

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Regular:
      return "a regular file";
    case Kind::Directory:
      return "a directory";
    case Kind::Link:
      return "a symbolic link";
    case Kind::Fifo:
      return "a FIFO";
    case Kind::Socket:
      return "a socket";
    case Kind::CharDevice:
      return "a character device";
    case Kind::BlockDevice:
      return "a block device";
    default:
      return "of an unknown type";
  }
}

std::string Distrust(const Facts& f, uint32_t owner, bool modeChecked) {
  if (f.kind != Kind::Regular && f.kind != Kind::Directory && f.kind != Kind::Link) {
    return fmt::format(
        " is not a regular file ({}); only regular files and directories are trusted",
        KindName(f.kind));
  }
  if (f.uid != owner) {
    return fmt::format(
        " is owned by another user (uid {}); what another account owns is not trusted", f.uid);
  }
  // Directories are exempt, since on many file systems subdirectories raise their link count.
  if (f.kind == Kind::Regular && f.links != 1) {
    return fmt::format(" has {} links; a file that also has another name is not trusted", f.links);
  }
  // Links are left out because Linux reports them as 0777.
  if (modeChecked && f.kind != Kind::Link && (f.mode & kWritableByOthers)) {
    return fmt::format(
        " is writable by other users (mode {:04o}); what another account can change is not trusted",
        f.mode & 07777);
  }
  return {};
}

}  // namespace Util::trust
