// The benchmark's helper, built beside the installer:
//   unzip_bench extract ARCHIVE DEST   Unzip as the installer runs it
//   unzip_bench inflate ARCHIVE [isal|zlib]
//                                      inflates every entry on one thread, with ISA-L (the
//                                      installer's inflater) or zlib (its former one)
//   unzip_bench copy SRC DST           a plain read-and-write copy of a tree
//   unzip_bench meta TREE              sets every file's mode and times, as extraction does
// Each prints the CPU time (user + system) it used in seconds on its last line.
#include <dirent.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/Util/zip/unzip.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// One raw deflate stream at a time, fed in pieces; returns the bytes produced.
class ZlibInflater {
 public:
  ZlibInflater() { inflateInit2(&zs_, -MAX_WBITS); }
  ~ZlibInflater() { inflateEnd(&zs_); }
  void Reset() { inflateReset(&zs_); }
  // False once the stream has ended or failed.
  bool Feed(unsigned char* in, size_t n, std::vector<unsigned char>& out, uint64_t* total) {
    zs_.next_in = in;
    zs_.avail_in = static_cast<uInt>(n);
    do {
      zs_.next_out = out.data();
      zs_.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      *total += out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END || rc < 0) return false;
    } while (zs_.avail_in > 0 || zs_.avail_out == 0);
    return true;
  }

 private:
  z_stream zs_{};
};

class IsalInflater {
 public:
  void Reset() { isal_inflate_init(&st_); }
  bool Feed(unsigned char* in, size_t n, std::vector<unsigned char>& out, uint64_t* total) {
    st_.next_in = in;
    st_.avail_in = static_cast<uint32_t>(n);
    do {
      st_.next_out = out.data();
      st_.avail_out = static_cast<uint32_t>(out.size());
      const int rc = isal_inflate(&st_);
      *total += out.size() - st_.avail_out;
      if (st_.block_state == ISAL_BLOCK_FINISH || rc < 0) return false;
    } while (st_.avail_in > 0 || st_.avail_out == 0);
    return true;
  }

 private:
  inflate_state st_{};
};

// Reads each entry's raw deflate data, as the installer's reader lists and finds it, and
// inflates it: the decompression work alone, on one thread, through a 256 KiB output
// window.
template <typename Inflater>
int inflateAll(const char* path) {
  Util::zip::ArchiveFile archive;
  if (Util::OpenArchive(path, &archive)) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  const auto listed = Util::ListArchive(archive);
  if (!listed) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  const std::vector<Util::zip::Entry>& entries = *listed;
  std::vector<unsigned char> in(64 * 1024), out(256 * 1024);
  Inflater inflater;
  uint64_t total = 0;
  for (const Util::zip::Entry& e : entries) {
    if (e.method != Util::zip::kDeflated || e.encrypted) continue;
    // The data starts after the local header's own name and extra field.
    unsigned char header[30];
    size_t got = 0;
    if (archive.ReadAt(header, sizeof header, e.localOffset, &got) || got != sizeof header) {
      continue;
    }
    uint64_t at =
        e.localOffset + 30 + (header[26] | header[27] << 8) + (header[28] | header[29] << 8);
    uint64_t left = e.compSize;
    inflater.Reset();
    while (left > 0) {
      const size_t want = left < in.size() ? static_cast<size_t>(left) : in.size();
      if (archive.ReadAt(in.data(), want, at, &got) || got == 0) break;
      at += got;
      left -= got;
      if (!inflater.Feed(in.data(), got, out, &total)) break;
    }
  }
  std::printf("inflated %llu bytes\n%.3f\n", static_cast<unsigned long long>(total), cpuSeconds());
  return 0;
}

bool copyTree(const std::string& src, const std::string& dst, std::vector<char>& buf) {
  if (mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) return false;
  DIR* d = opendir(src.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string s = src + "/" + name, t = dst + "/" + name;
    struct stat st;
    if (lstat(s.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = copyTree(s, t, buf) && ok;
      continue;
    }
    const int in = open(s.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ssize_t got;
    while (in >= 0 && out >= 0 && (got = read(in, buf.data(), buf.size())) > 0) {
      if (write(out, buf.data(), static_cast<size_t>(got)) != got) ok = false;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  closedir(d);
  return ok;
}

// What extraction does to each file after writing it: its mode and its times.
bool setMetadata(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = setMetadata(path) && ok;
      continue;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (chmod(path.c_str(), st.st_mode & 07777) != 0 ||
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "extract" && argc == 4) {
    Util::zip::ArchiveFile archive;
    Util::Error err = Util::OpenArchive(argv[2], &archive);
    if (!err) err = Util::Unzip(archive, argv[3], "");
    if (err) {
      std::fprintf(stderr, "\n%s\n", err.message().c_str());
      return 1;
    }
    std::printf("\n%.3f\n", cpuSeconds());
    return 0;
  }
  if (mode == "inflate" && (argc == 3 || argc == 4)) {
    const std::string with = argc == 4 ? argv[3] : "isal";
    if (with == "isal") return inflateAll<IsalInflater>(argv[2]);
    if (with == "zlib") return inflateAll<ZlibInflater>(argv[2]);
  }
  if (mode == "meta" && argc == 3) {
    if (!setMetadata(argv[2])) return 1;
    std::printf("%.3f\n", cpuSeconds());
    return 0;
  }
  if (mode == "copy" && argc == 4) {
    std::vector<char> buf(32 * 1024);
    if (!copyTree(argv[2], argv[3], buf)) return 1;
    std::printf("%.3f\n", cpuSeconds());
    return 0;
  }
  std::fprintf(stderr,
               "usage: unzip_bench extract ARCHIVE DEST | inflate ARCHIVE [isal|zlib] |"
               " copy SRC DST | meta TREE\n");
  return 2;
}
