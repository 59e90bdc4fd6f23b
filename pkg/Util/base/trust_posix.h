#pragma once

#include <sys/stat.h>

#include "pkg/Util/base/trust.h"

// The trust rules' view of what stat(2) reports, for the POSIX platform files.
namespace Util::trust {

inline Facts FactsOf(const struct stat& st) {
  Facts f;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      f.kind = Kind::Regular;
      break;
    case S_IFDIR:
      f.kind = Kind::Directory;
      break;
    case S_IFLNK:
      f.kind = Kind::Link;
      break;
    case S_IFIFO:
      f.kind = Kind::Fifo;
      break;
    case S_IFSOCK:
      f.kind = Kind::Socket;
      break;
    case S_IFCHR:
      f.kind = Kind::CharDevice;
      break;
    case S_IFBLK:
      f.kind = Kind::BlockDevice;
      break;
    default:
      f.kind = Kind::Other;
  }
  f.uid = st.st_uid;
  f.mode = st.st_mode & 07777;
  f.links = st.st_nlink;
  return f;
}

}  // namespace Util::trust
