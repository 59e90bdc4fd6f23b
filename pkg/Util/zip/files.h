#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Creates `path` and its missing parents. Directories it makes get `perm` less `umask`
// (the set-user-ID, set-group-ID and sticky bits included); an existing directory is fine.
// Links on the way are followed: this is for paths the operator named.
Error MkdirAll(const std::string& path, uint32_t perm, uint32_t umask);

// The destination of one extraction. Below its root, paths are reached one directory at a
// time without following links, so that a link planted in an existing tree by whoever
// else may write there is refused with an error naming it, never written through. The
// root itself, named by the operator, may be a link. Paths passed in are the root joined
// with a relative name (path::Join) and lie within it (Within).
class DestinationTree {
 public:
  DestinationTree() = default;
  ~DestinationTree();
  DestinationTree(const DestinationTree&) = delete;
  DestinationTree& operator=(const DestinationTree&) = delete;

  // Creates `root` like MkdirAll when missing, then holds on to it.
  Error Open(const std::string& root, uint32_t umask);
  const std::string& root() const { return root_; }

  // Creates the directory `path` and its missing parents below the root, as MkdirAll does.
  Error MkdirAll(const std::string& path, uint32_t perm, uint32_t umask) const;

 private:
  friend class OutputFile;
  // The part of `path` below the root ("" for the root itself).
  std::string relative(const std::string& path) const;

  std::string root_;
  int fd_ = -1;  // the root's directory, where the platform keeps one
};

// A file being written: created with the entry's mode, or an existing one truncated.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` below `tree`; a link at its place or on the way there is refused.
  Error Create(const DestinationTree& tree, const std::string& path, uint32_t perm, uint32_t umask);
  Error Write(const char* data, size_t n);
  // Gives a file this call created its special mode bits, which writing would clear.
  Error ApplyMode();
  // Sets access and modification time on the open file.
  Error SetTimes(Timestamp t);
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  uint32_t mode_ = 0;
};

}  // namespace Util::zip
