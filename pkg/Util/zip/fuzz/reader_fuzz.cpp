// Fuzzes archive reading: the end records, the central directory and its fields (names,
// modes, times, zip64 values, local header offsets), the local headers against it, and
// every entry's data with its size and CRC checks.
// Nothing is written to disk: the input lives in an anonymous memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/Util/zip/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    using namespace Util::zip;
    ArchiveFile archive;
    Util::Result<std::vector<Entry>> entries = Util::Error::New("not read");
    if (!archive.Open(path) && (entries = ReadEntries(archive))) {
      EntryReader reader;
      std::vector<char> buf(32 * 1024);
      for (const Entry& e : *entries) {
        if (e.mode.isDir || reader.Open(archive, e)) continue;
        // Bounded: a recorded size is never exceeded, so a bomb stops at its claim; the
        // cap keeps each run short all the same.
        uint64_t total = 0;
        size_t got = 0;
        while (!reader.Read(buf.data(), buf.size(), &got) && got > 0 && total < (64u << 20)) {
          total += got;
        }
      }
    }
  }
  ::close(fd);
  return 0;
}
