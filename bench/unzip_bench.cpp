// The benchmark's helper, built beside the installer:
//   unzip_bench extract ARCHIVE DEST   Unzip as the installer runs it
//   unzip_bench inflate ARCHIVE        inflates every entry with zlib on one thread
//   unzip_bench copy SRC DST           a plain read-and-write copy of a tree
// Each prints the CPU time (user + system) it used in seconds on its last line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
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

// Reads each entry's raw deflate data through libzip and inflates it with zlib: the
// decompression work alone, on one thread.
int inflateAll(const char* path) {
  int errorCode = 0;
  zip_t* za = zip_open(path, ZIP_RDONLY, &errorCode);
  if (za == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  std::vector<unsigned char> in(64 * 1024), out(256 * 1024);
  z_stream zs{};
  inflateInit2(&zs, -MAX_WBITS);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  unsigned long long total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0 || st.comp_method != ZIP_CM_DEFLATE) continue;
    zip_file_t* f = zip_fopen_index(za, i, ZIP_FL_COMPRESSED);
    if (f == nullptr) continue;
    inflateReset(&zs);
    zip_int64_t got;
    while ((got = zip_fread(f, in.data(), in.size())) > 0) {
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(got);
      do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        total += out.size() - zs.avail_out;
        if (rc == Z_STREAM_END || rc < 0) break;
      } while (zs.avail_in > 0 || zs.avail_out == 0);
    }
    zip_fclose(f);
  }
  inflateEnd(&zs);
  zip_discard(za);
  std::printf("inflated %llu bytes\n%.3f\n", total, cpuSeconds());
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "extract" && argc == 4) {
    if (auto err = Util::Unzip(argv[2], argv[3], "")) {
      std::fprintf(stderr, "\n%s\n", err.message().c_str());
      return 1;
    }
    std::printf("\n%.3f\n", cpuSeconds());
    return 0;
  }
  if (mode == "inflate" && argc == 3) return inflateAll(argv[2]);
  if (mode == "copy" && argc == 4) {
    std::vector<char> buf(32 * 1024);
    if (!copyTree(argv[2], argv[3], buf)) return 1;
    std::printf("%.3f\n", cpuSeconds());
    return 0;
  }
  std::fprintf(stderr,
               "usage: unzip_bench extract ARCHIVE DEST | inflate ARCHIVE | copy SRC DST\n");
  return 2;
}
