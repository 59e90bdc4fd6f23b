#pragma once

#include <cstdint>
#include <string>

#include "pkg/Util/base/error.h"

// What the installer, running as root, may rely on. Root writes files and later runs what
// it wrote, so it uses nothing that another account could have put in place or could still
// change between a check and the use, or later while a program root started runs from it.
//
// Two rules, decided here and nowhere else:
// - the chain: every directory on the way from "/" to a path root uses belongs to root or
//   to the operator who ran sudo (SUDO_UID), and no other account may add, remove or
//   rename names in it. A directory that others may write but that has the sticky bit (a
//   shared temporary directory) passes only towards a name that root or the operator owns:
//   there, others may add names of their own, but never rename or remove another's. With
//   the whole chain trusted, a name looked up again later still leads where it led when it
//   was checked, as only root and the operator can change it.
// - the object: what root uses in a tree is a directory or a regular file with one name,
//   owned by the expected user and writable by nobody else (Distrust).
//
// On Windows, where access is the system's own, nothing is checked and every answer is yes.
namespace Util::trust {

enum class Kind { Regular, Directory, Link, Fifo, Socket, CharDevice, BlockDevice, Other };

// What a kind is as messages name it after its path: "a FIFO", "a directory".
const char* KindName(Kind kind);

// What the rules look at of one file system object.
struct Facts {
  Kind kind = Kind::Other;
  uint32_t uid = 0;
  uint32_t mode = 0;  // the permission bits, 07777
  uint64_t links = 1;
};

// Whether `uid` is root's or the operator's, who ran sudo: the accounts whose directories
// root may pass through.
bool TrustedOwner(uint32_t uid);

// Why root, expecting everything to belong to `owner`, may not use what `f` describes, as
// the words that follow its path (" is owned by another user (uid 1001); ..."); empty when
// it may. A symbolic link passes as a link: its own mode means nothing, and whether one may
// stand there at all is for the caller.
// With `modeChecked` false the mode is not judged: for a file whose mode root sets itself
// on the descriptor it opened (the install log).
std::string Distrust(const Facts& f, uint32_t owner, bool modeChecked = true);

// What the path of CheckChain must lead to.
enum class Target {
  Directory,        // a directory, or nothing yet (what is missing root creates itself)
  ExistingFile,     // a regular file with one name, which root or the operator owns and
                    // nobody else may write
  ExistingAnything  // a regular file as above, or a directory
};

// Refuses `path` unless every directory from "/" to it passes the chain rule above, and it
// is what `target` asks for. Links on the way are followed once they are found trusted
// (owned by root or the operator where others may add names) and their targets are
// checked the same way. A relative path is taken from the working directory. The error
// names `path`, the directory or entry at fault, its owner and mode, and why.
Error CheckChain(const std::string& path, Target target);

// A directory held open once its whole chain passed, for a child to start in: entered by
// its descriptor (fchdir before exec), the child finds the directory that was checked,
// whatever its name leads to by then. On Windows nothing is held (fd() is -1) and only the
// name serves.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  ~HeldDirectory();
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  // Refuses `path` as CheckChain does, and one that is not there, then holds it.
  Error Open(const std::string& path);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace Util::trust
