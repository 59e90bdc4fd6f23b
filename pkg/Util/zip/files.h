#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/metadata.h"

// The file-system side of extraction: paths, directories and output files.
namespace Util::zip {

// Paths are cleaned and joined by Util::path (pkg/Util/base/path.h).

// True when the cleaned `target` is `root` itself or lies below it.
bool Within(const std::string& target, const std::string& root);

// The form under which the file system tells paths apart: two targets with one key are
// one file (Windows ignores letter case, Linux does not).
std::string PathKey(const std::string& path);

// The process's file-creation mask.
uint32_t CurrentUmask();
// Logical processors this process may run on.
int UsableProcessors();
// The workers an extraction runs: two for each usable processor, sixteen at most.
inline int ExtractionWorkers() { return std::min(2 * UsableProcessors(), 16); }

// Creates `path` and its missing parents. Directories it makes get `perm` less `umask` (of
// the special bits the sticky one alone: never set-user-ID nor set-group-ID); an existing
// directory is fine.
// Links on the way are followed: this is for paths the operator named.
Error MkdirAll(const std::string& path, uint32_t perm, uint32_t umask);

// The destination of one extraction. Below its root, paths are reached one directory at a
// time without following links, so that a link planted in an existing tree by whoever
// else may write there is refused with an error naming it, never written through. The
// root itself, named by the operator, may be a link. Paths passed in are the root joined
// with a relative name (path::Join) and lie within it (Within).
//
// The installer runs as root and writes files that root later runs, so it uses nothing
// in the tree that another account could have put there or could still change: every
// directory it passes (the root as opened included) and every file it replaces must be
// owned by the effective user and writable by nobody else, a directory where a directory
// goes and a regular file with no other name where a file goes. Anything else refuses
// the run with an error naming it; it is checked on the descriptor reached, never again
// by a name that could be swapped meanwhile.
class DestinationTree {
 public:
  DestinationTree() = default;
  ~DestinationTree();
  DestinationTree(const DestinationTree&) = delete;
  DestinationTree& operator=(const DestinationTree&) = delete;

  // Creates `root` like MkdirAll when missing, then holds on to it and checks it.
  Error Open(const std::string& root, uint32_t umask);
  const std::string& root() const { return root_; }

  // Creates the directory `path` and its missing parents below the root, as MkdirAll does.
  Error MkdirAll(const std::string& path, uint32_t perm, uint32_t umask) const;

 private:
  friend class OutputFile;
  friend class Preflight;
  // The part of `path` below the root ("" for the root itself).
  std::string relative(const std::string& path) const;

  std::string root_;
  int fd_ = -1;         // the root's directory, where the platform keeps one
  uint32_t owner_ = 0;  // the user the tree's contents must belong to
};

// Looks at what already lies where an extraction is to write, before anything is
// written, so that a planted file or directory refuses the run while nothing of the
// archive is in place yet. It only looks: nothing is made, opened for writing or changed.
class Preflight {
 public:
  explicit Preflight(const DestinationTree& tree) : tree_(tree) {}
  ~Preflight();
  Preflight(const Preflight&) = delete;
  Preflight& operator=(const Preflight&) = delete;

  // Refuses what lies at `path` and on the way there (as DestinationTree says) unless the
  // installer may use it: with `directory`, a directory belongs at `path`, otherwise a
  // file. A path missing in part or whole is fine. The error reads as the one that
  // DestinationTree::MkdirAll or OutputFile::Create would give there.
  Error Check(const std::string& path, bool directory);

 private:
  void release();

  const DestinationTree& tree_;
  // The directory last reached, so that the names of one directory cost one walk.
  std::string parent_;
  bool held_ = false;     // parent_ was looked up
  bool missing_ = false;  // and does not exist yet
  int fd_ = -1;
  bool ownsFd_ = false;
};

// A file being written. On Linux it is always a new file: made under its own name where
// nothing is there, otherwise under a temporary name in its directory, which Commit puts
// in place of the file there. An existing file is replaced, never written into, so that
// whoever could open it before keeps the old one. On Windows the file is written in
// place, an existing one truncated.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens a new file for `path` below `tree` with the entry's mode; a link, or anything
  // else the installer may not replace, at its place or on the way there is refused.
  Error Create(const DestinationTree& tree, const std::string& path, uint32_t perm, uint32_t umask);
  Error Write(const char* data, size_t n);
  // Gives the file its sticky bit, which creating it does not set, and a file written under
  // a temporary name its whole mode. Set-user-ID and set-group-ID are never given.
  Error ApplyMode();
  // Sets access and modification time on the open file.
  Error SetTimes(Timestamp t);
  // Puts the file at `path`, once what lies there now has been checked again.
  Error Commit();
  // Closes the file; one not committed is removed.
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  uint32_t mode_ = 0;
  bool modePending_ = false;  // the file does not have its mode yet
  std::string name_;          // the file's name in its directory
  std::string temp_;          // the name it is written under until committed, if not its own
  int dirFd_ = -1;            // its directory, where the platform keeps one
  bool ownsDir_ = false;
  uint32_t owner_ = 0;  // as the tree's
};

// Refuses a tree that the installer is to use as it stands, without extracting over it,
// unless everything in it is its own, as DestinationTree requires of a destination:
// walks `root` and all below it without following a link, and fails naming the first
// path that is owned by another user, that is writable by group or others, that is a
// FIFO, socket or device, or that is a file with more than one name. A symbolic link is
// fine as what it is (its own mode means nothing, and it is never followed). The entries
// directly below `root` named in `skip` are left out with all below them (the database's
// data directory, which belongs to the database account). `root` itself, named by the
// operator, may be a link to a directory. Windows: nothing is checked.
Error CheckTrustedTree(const std::string& root, const std::vector<std::string>& skip);

}  // namespace Util::zip
