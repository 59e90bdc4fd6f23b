#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/metadata.h"

struct inflate_state;

// Reading the archive, once and here alone: the one end record and the central directory
// it leads to, every record's fields (names, sizes, offsets, modes, times, zip64 values),
// every entry's local header against its record, and entry data read at its offset and
// inflated with ISA-L.
namespace Util::zip {

// The operator-facing reader errors.
inline constexpr const char* kNotZip = "zip: not a valid zip file";
inline constexpr const char* kUnsupported = "zip: unsupported compression algorithm";
inline constexpr const char* kChecksum = "zip: checksum error";
inline constexpr const char* kAmbiguous =
    "zip: the central directory can be read in more than one way";
// An archive with bytes in front of it (a self-extractor's stub) that its offsets do not
// count: Info-ZIP's `zip -A` writes them anew, counted from the start of the file.
inline constexpr const char* kShifted =
    "zip: the archive's offsets do not count the bytes in front of it (zip -A adjusts them)";

// The most entries an archive may list. Reading a directory and checking its local headers
// costs some 140 bytes of memory and a tenth of a microsecond per entry (1,000,000 empty
// entries: 136 MB at peak and 0.12 s, the archive in the page cache), so the figure bounds
// both while leaving a hundred times the entries of the product archive.
inline constexpr uint64_t kMaxEntries = 1000000;
inline constexpr const char* kTooManyEntries = "zip: the archive lists more than 1000000 entries";

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;

struct Entry {
  std::string name;  // as stored, byte for byte (a NUL read as a blank)
  uint64_t index = 0;
  EntryMode mode;
  Timestamp modified;
  uint64_t size = 0;  // uncompressed
  uint64_t compSize = 0;
  uint64_t localOffset = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  bool encrypted = false;
};

// The archive file itself, opened once and shared by every reader of it (the directory's
// reading, the checks and the workers): reads at explicit offsets, no shared position.
class ArchiveFile {
 public:
  // What the opened file is, from the one look at it taken when it was opened (fstat on
  // POSIX; on Windows the handle's file information, without owner or mode). For a caller
  // that judges whether the file may be used; nothing here judges its owner or mode.
  struct Status {
    uint64_t device = 0;  // with `inode`, which file it is
    uint64_t inode = 0;
    uint32_t owner = 0;  // user id (POSIX)
    uint32_t mode = 0;   // type and permission bits, as st_mode (POSIX)
    uint64_t links = 0;  // names the file has
    uint64_t size = 0;
  };

  ArchiveFile() = default;
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Opens `path` for reading, without waiting for anything: anything but a regular file
  // (a FIFO, a device, a directory) is refused, naming the path and its kind. Once only.
  Error Open(const std::string& path);
  // Up to `n` bytes at `offset`; fewer only at the end of the file.
  Error ReadAt(uint8_t* buf, size_t n, uint64_t offset, size_t* got) const;
  const std::string& path() const { return path_; }
  uint64_t size() const { return status_.size; }
  const Status& status() const { return status_; }

 private:
  std::string path_;
  int fd_ = -1;
  Status status_;
};

// The archive's entries in central-directory order, from the one reading of `file`. The
// file's tail is searched for end records: more than one reading of them that leads to a
// well-formed central directory, at the offsets written or, for the last end record that
// has a reading, at those shifted by bytes in front of the archive (the directory right
// before the end records), is refused as kAmbiguous; a single reading that is shifted as
// kShifted; a directory of more than kMaxEntries entries as kTooManyEntries; anything that
// is not an archive, a record flagged as UTF-8 whose name or comment is not, extra fields
// that do not fill their room, and zip64 values missing or contradicting as kNotZip. Then
// refused before any entry is used: a local header whose name, method, or (without a data
// descriptor) sizes and CRC-32 differ from its record (kAmbiguous: a reader going by local
// headers would write other files); two entries whose bytes (local header, data, data
// descriptor) overlap, or an entry that reaches into the central directory. An entry whose
// local header cannot be read, or whose data runs past the end of the file, is left to
// fail when it is read.
Result<std::vector<Entry>> ReadEntries(const ArchiveFile& file);

// The uncompressed data of one entry, read from its local header on and inflated here.
// Only stored and deflated, unencrypted entries open. The size and CRC-32 are checked:
// producing more than the recorded size fails at once, and the end of the data is
// reported only after both matched. One reader serves many entries in turn and keeps its
// buffers and inflate state between them.
class EntryReader {
 public:
  EntryReader();
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  Error Open(const ArchiveFile& file, const Entry& entry);
  // Up to `capacity` bytes into `buf`; *got is 0 only at the verified end.
  Error Read(char* buf, size_t capacity, size_t* got);

 private:
  static constexpr size_t kInputSize = 64 * 1024;
  Error fill();
  Error finish(size_t* got);
  Error inflateInto(char* buf, size_t capacity, size_t* n);

  const ArchiveFile* file_ = nullptr;
  const Entry* entry_ = nullptr;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  size_t inLen_ = 0;
  uint64_t dataStart_ = 0;
  uint64_t consumed_ = 0;  // compressed bytes read into in_ so far
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool ended_ = false;
  bool streamEnd_ = false;
  std::unique_ptr<inflate_state> inflater_;  // ISA-L's, made at the first deflated entry
};

}  // namespace Util::zip
