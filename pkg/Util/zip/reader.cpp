#include "pkg/Util/zip/reader.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "pkg/Util/zip/little_endian.h"

namespace Util::zip {

namespace {

Error readerError(zip_error_t* error, const std::string& path) {
  const int sys = zip_error_code_system(error);
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
      return Error::New(kChecksum);
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return Error::New(kUnsupported);
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_ZLIB:
      return Error::New(kNotZip);
    case ZIP_ER_EOF:
      return Error::New("unexpected EOF");
    case ZIP_ER_OPEN:
      return Errorf("open {}: {}", path, std::strerror(sys));
    case ZIP_ER_READ:
      return Errorf("read {}: {}", path, std::strerror(sys));
    case ZIP_ER_SEEK:
      return Errorf("seek {}: {}", path, std::strerror(sys));
    case ZIP_ER_MEMORY:
      return Error::New("out of memory");
    default:
      return Error::New(zip_error_strerror(error));
  }
}

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint64_t kLocalLen = 30;
constexpr uint64_t kCentralLen = 46;
constexpr uint64_t kEndLen = 22;
constexpr uint64_t kLocatorLen = 20;
constexpr uint64_t kZip64EndLen = 56;
// libzip looks for end records in this many bytes at the end of the file: the longest
// comment and one byte more, the end record and the zip64 locator in front of it.
constexpr uint64_t kTailLen = 65536 + kEndLen + kLocatorLen;
constexpr uint16_t kDescriptorFlag = 1 << 3;
constexpr uint16_t kZip64Field = 0x0001;
constexpr uint16_t kUnicodePathField = 0x7075;

// The name as libzip reads it and as entries are named: a NUL inside it is a blank, so it
// cannot end early and mean something else than what was checked.
std::string blanked(std::string name) {
  std::replace(name.begin(), name.end(), '\0', ' ');
  return name;
}

// Small pieces of the archive read through one buffer of at least `chunk` bytes, refilled
// only when a piece is not in it already: records that lie close together cost one read.
class Window {
 public:
  Window(const ArchiveFile& file, size_t chunk) : file_(file), chunk_(chunk) {}

  // Whether [pos, pos + n) is in the buffer.
  bool Holds(uint64_t pos, size_t n) const {
    return !buf_.empty() && pos >= start_ && pos - start_ <= buf_.size() &&
           n <= buf_.size() - (pos - start_);
  }

  // [pos, pos + n) of the file; nullptr when the file ends first or cannot be read. With
  // `readTo`, the buffer is refilled unless it holds everything up to there, and the
  // refill reads on to there.
  const uint8_t* Get(uint64_t pos, size_t n, uint64_t readTo = 0) {
    const uint64_t size = file_.size();
    if (pos > size || n > size - pos) return nullptr;
    const uint64_t until = std::min(readTo, size);
    const uint64_t need = std::max<uint64_t>(n, until > pos ? until - pos : 0);
    if (Holds(pos, static_cast<size_t>(need))) return &buf_[pos - start_];
    buf_.resize(static_cast<size_t>(std::min(std::max<uint64_t>(need, chunk_), size - pos)));
    start_ = pos;
    size_t got = 0;
    if (file_.ReadAt(buf_.data(), buf_.size(), pos, &got) || got != buf_.size()) {
      buf_.clear();
      return nullptr;
    }
    return buf_.data();
  }

 private:
  const ArchiveFile& file_;
  const size_t chunk_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
};

// The values of a zip64 extra field (0x0001) among `extra`: in order, only those whose
// 32-bit field overflowed. True when the field is there.
bool zip64Values(const uint8_t* extra, size_t extraLen, std::initializer_list<uint64_t*> values) {
  const uint8_t* x = extra;
  const uint8_t* end = extra + extraLen;
  while (end - x >= 4) {
    const uint16_t id = Le16(x), len = Le16(x + 2);
    if (static_cast<size_t>(end - x - 4) < len) return false;
    if (id == kZip64Field) {
      size_t at = 4;
      for (uint64_t* value : values) {
        if (*value != 0xffffffff) continue;
        if (at + 8 > 4u + len) break;
        *value = Le64(x + at);
        at += 8;
      }
      return true;
    }
    x += 4 + len;
  }
  return false;
}

// One reading of an end record: where its central directory is, and how far that lies from
// where the record writes it. Readers that find the directory right before the end records
// (at the end record's position less the directory's size, or the zip64 end record's) when
// the written offset says otherwise take the difference for bytes put in front of the
// archive, and shift every offset the archive writes by it.
struct EndRecord {
  uint64_t offset = 0;  // where the directory is read
  uint64_t size = 0;
  uint64_t count = 0;
  bool zip64 = false;
  bool shifted = false;  // `offset` is not the written one
  uint64_t written = 0;  // the offset the record writes
};

// Appends to `out` the readings of the end record at `pos` that could stand for a whole
// archive: its comment fits the file; it is one disk's (number 0, all entries on it); its
// directory (through a zip64 end record when a locator precedes it, as libzip goes: the one
// the locator names, and the one right before the locator, where readers that count bytes in
// front of the archive look) lies before the end records, is large enough for its count of
// 46-byte records, and begins with a central record's signature when it is not empty. Each
// directory is read at its written offset and, with `shiftedToo` and when that is another,
// right before the end records. Four bytes "PK\5\6" that happen to stand in a comment are followed
// by text, not by zero disk numbers, matching counts, offsets that fit and a central record where
// the offset points.
void endReadings(const ArchiveFile& file, const uint8_t* e, uint64_t pos, bool hasLocator,
                 bool shiftedToo, std::vector<EndRecord>* out) {
  if (pos + kEndLen + Le16(e + 20) > file.size()) return;
  // The directory's written place, size and count, and where it ends at the latest.
  struct Written {
    EndRecord end;
    uint64_t limit = 0;
  };
  std::vector<Written> written;
  if (hasLocator) {
    const uint8_t* loc = e - kLocatorLen;
    if (Le32(loc + 4) != 0 || pos - kLocatorLen < kZip64EndLen) return;
    const uint64_t adjacent = pos - kLocatorLen - kZip64EndLen;
    for (const uint64_t at : {Le64(loc + 8), adjacent}) {
      if (at > adjacent || (!written.empty() && written[0].limit == at)) continue;
      if (at == adjacent && at != Le64(loc + 8) && !shiftedToo) continue;
      uint8_t z[kZip64EndLen];
      size_t got = 0;
      if (file.ReadAt(z, sizeof z, at, &got) || got != sizeof z) continue;
      if (Le32(z) != kZip64EndSignature || Le32(z + 16) != 0 || Le32(z + 20) != 0 ||
          Le64(z + 24) != Le64(z + 32)) {
        continue;
      }
      written.push_back({{Le64(z + 48), Le64(z + 40), Le64(z + 32), true}, at});
    }
  } else {
    if (Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10)) return;
    written.push_back({{Le32(e + 16), Le32(e + 12), Le16(e + 10), false}, pos});
  }
  for (const Written& w : written) {
    const EndRecord& end = w.end;
    if (end.size > w.limit) continue;
    if (end.size == 0) {
      // No records, wherever they are read.
      if (end.count != 0) continue;
      EndRecord reading = end;
      reading.offset = std::min(end.offset, w.limit);
      reading.shifted = end.offset > w.limit;
      reading.written = end.offset;
      if (!reading.shifted || shiftedToo) out->push_back(reading);
      continue;
    }
    if (end.count > end.size / kCentralLen) continue;
    const uint64_t before = w.limit - end.size;  // right before the end records
    const uint64_t places[] = {end.offset, before};
    for (size_t k = 0; k < (before == end.offset || !shiftedToo ? 1u : 2u); ++k) {
      const uint64_t at = places[k];
      if (at > before) continue;  // the written directory would run into the end records
      uint8_t signature[4];
      size_t got = 0;
      if (file.ReadAt(signature, sizeof signature, at, &got) || got != 4 ||
          Le32(signature) != kCentralSignature) {
        continue;
      }
      EndRecord reading = end;
      reading.offset = at;
      reading.shifted = at != end.offset;
      reading.written = end.offset;
      out->push_back(reading);
    }
  }
}

}  // namespace

// One central-directory record as this walk reads it: the fields libzip keeps to itself
// (the MS-DOS time, which its own time reads as local time, and the local header offset)
// and those it also reports, to tell whether both readings saw the same record.
struct CentralRecord {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint64_t compSize = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
  std::string name;  // the stored bytes
  // An Info-ZIP Unicode Path field (0x7075) written for the stored name: libzip reports
  // its text as the name, which is never used here.
  bool hasUnicodeName = false;
  std::string unicodeName;
};

struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::vector<CentralRecord> records;
};

namespace {

// Walks the central records of `end`. Well-formed when they fill its size exactly and are
// as many as it says or, the Info-ZIP way of doing without zip64 that libzip follows, more
// by whole multiples of 65,536. Refused past kMaxEntries records. With `out`, every
// record's fields are kept.
Error walkDirectory(const ArchiveFile& file, const EndRecord& end, bool* wellFormed,
                    std::vector<CentralRecord>* out) {
  *wellFormed = false;
  Window window(file, 64 * 1024);
  if (out) {
    out->clear();
    out->reserve(static_cast<size_t>(std::min(end.count, end.size / kCentralLen)));
  }
  uint64_t pos = end.offset, left = end.size, n = 0;
  auto complete = [&] { return n >= end.count && (n - end.count) % 0x10000 == 0; };
  while (left > 0) {
    if (complete() && (end.zip64 || left < kCentralLen)) break;
    if (n == kMaxEntries) return Error::New(kTooManyEntries);
    const uint8_t* h = left < kCentralLen ? nullptr : window.Get(pos, kCentralLen);
    if (h == nullptr || Le32(h) != kCentralSignature) return {};
    const size_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
    const uint64_t len = kCentralLen + nameLen + extraLen + commentLen;
    if (len > left) return {};
    if (out) {
      h = window.Get(pos, kCentralLen + nameLen + extraLen);
      if (h == nullptr) return {};
      CentralRecord r;
      r.flags = Le16(h + 8);
      r.method = Le16(h + 10);
      r.time = Le16(h + 12);
      r.date = Le16(h + 14);
      r.crc = Le32(h + 16);
      r.compSize = Le32(h + 20);
      r.size = Le32(h + 24);
      r.localOffset = Le32(h + 42);
      r.name.assign(reinterpret_cast<const char*>(h + kCentralLen), nameLen);
      const uint8_t* extra = h + kCentralLen + nameLen;
      zip64Values(extra, extraLen, {&r.size, &r.compSize, &r.localOffset});
      // libzip takes the first Unicode Path field, when it is of version 1 and its CRC-32
      // is that of the name as libzip read it.
      for (const uint8_t* x = extra; extra + extraLen - x >= 4; x += 4 + Le16(x + 2)) {
        const uint16_t id = Le16(x), fieldLen = Le16(x + 2);
        if (static_cast<size_t>(extra + extraLen - x - 4) < fieldLen) break;
        if (id != kUnicodePathField) continue;
        const std::string read = blanked(r.name);
        if (fieldLen >= 5 && x[4] == 1 &&
            crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(read.data()), read.size()) ==
                Le32(x + 5)) {
          r.hasUnicodeName = true;
          r.unicodeName.assign(reinterpret_cast<const char*>(x + 9), fieldLen - 5u);
        }
        break;
      }
      out->push_back(std::move(r));
    }
    pos += len;
    left -= len;
    ++n;
  }
  *wellFormed = left == 0 && complete() && (n == end.count || !end.zip64);
  return {};
}

// Finds the one end record of the archive and reads the central directory it leads to,
// the way a reader finds them: the file's tail is searched for every end record, and more
// than one reading that is well-formed (endReadings) is refused, whether it leads to
// another directory (a second archive in the comment, which some readers take, at its
// written offsets or at offsets shifted by what lies in front of it; one end record whose
// written offset and the place right before it hold two directories) or the same one again
// (copies of the end record, each of which libzip would otherwise read the whole directory
// for). Shifted readings count for the last end record that has a reading only: readers
// that shift take the last end record in the file, and an archive stored as an entry (a
// plugin, a Java library) has its end record, which leads to its own directory once
// shifted, in front of the archive's own. The one reading must be at the written offsets:
// libzip reads those, and an archive with bytes in front of it that its offsets do not
// count is refused as kShifted.
Error findDirectory(const ArchiveFile& file, Directory* out) {
  const uint64_t fileSize = file.size();
  if (fileSize < kEndLen) return Error::New(kNotZip);
  const uint64_t tailLen = std::min(fileSize, kTailLen);
  const uint64_t tailStart = fileSize - tailLen;
  std::vector<uint8_t> tail(static_cast<size_t>(tailLen));
  size_t got = 0;
  if (auto err = file.ReadAt(tail.data(), tail.size(), tailStart, &got)) return err;
  if (got != tail.size()) return Error::New(kNotZip);
  std::vector<EndRecord> readings;
  for (size_t i = static_cast<size_t>(tailLen - kEndLen) + 1; i-- > 0;) {
    const uint8_t* e = &tail[i];
    if (Le32(e) != kEndSignature) continue;
    const bool hasLocator = i >= kLocatorLen && Le32(e - kLocatorLen) == kZip64LocatorSignature;
    endReadings(file, e, tailStart + i, hasLocator, readings.empty(), &readings);
    if (readings.size() > 1) return Error::New(kAmbiguous);
  }
  if (readings.empty()) return Error::New(kNotZip);
  const EndRecord end = readings[0];
  // A directory found before its written offset means bytes missing, not bytes in front.
  if (end.shifted) return Error::New(end.offset > end.written ? kShifted : kNotZip);
  if (end.count > kMaxEntries) return Error::New(kTooManyEntries);
  bool wellFormed = false;
  // A directory that could hold more records than its count allows is counted first,
  // without keeping them.
  if (!end.zip64 && end.size / kCentralLen > kMaxEntries) {
    if (auto err = walkDirectory(file, end, &wellFormed, nullptr)) return err;
    if (!wellFormed) return Error::New(kNotZip);
  }
  if (auto err = walkDirectory(file, end, &wellFormed, &out->records)) return err;
  if (!wellFormed) return Error::New(kNotZip);
  out->offset = end.offset;
  out->size = end.size;
  return {};
}

// What one entry takes of the archive: [start, end) from its local header to the end of
// its data and data descriptor. `index` is the entry's, or kDirectorySpan for the central
// directory and the end records after it.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  size_t index = 0;
};
constexpr size_t kDirectorySpan = SIZE_MAX;

// The length of the data descriptor at `d`, of which `avail` bytes are there: the form
// that holds the record's CRC-32 and sizes, with or without its signature, with sizes of 8
// bytes (zip64) or of 4; none when no form does, as nothing then reads one.
uint64_t descriptorLength(const uint8_t* d, size_t avail, const CentralRecord& r) {
  if (d == nullptr) return 0;
  for (const size_t at : {4, 0}) {
    if (at == 4 && (avail < 4 || Le32(d) != kDescriptorSignature)) continue;
    if (avail >= at + 20 && Le32(d + at) == r.crc && Le64(d + at + 4) == r.compSize &&
        Le64(d + at + 12) == r.size) {
      return at + 20;
    }
    if (avail >= at + 12 && Le32(d + at) == r.crc && Le32(d + at + 4) == r.compSize &&
        Le32(d + at + 8) == r.size) {
      return at + 12;
    }
  }
  return 0;
}

// Checks every entry's local header against its central record, and that no two entries,
// nor an entry and the directory, share a byte: entries that share their data would write
// the same bytes many times over (a small archive that fills the disk), and a local header
// that differs would have a streaming reader, which goes by local headers, write other
// files than this one does.
Error checkLocalHeaders(const ArchiveFile& file, const Directory& directory) {
  const uint64_t fileSize = file.size();
  const std::vector<CentralRecord>& records = directory.records;
  // The headers are read in the order they lie in. A system call costs as much as copying
  // some 16 KiB, so headers at most that far apart are read together (up to 256 KiB at
  // once), and a header far from the next alone, with room for its name and extra field.
  constexpr uint64_t kHeaderRoom = 512, kGap = 16 * 1024, kBatch = 256 * 1024;
  std::vector<std::pair<uint64_t, size_t>> order(records.size());  // offset and index
  for (size_t i = 0; i < order.size(); ++i) order[i] = {records[i].localOffset, i};
  std::sort(order.begin(), order.end());
  Window window(file, kHeaderRoom);
  std::vector<Span> spans;
  spans.reserve(records.size() + 1);
  bool differs = false;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k].second;
    const CentralRecord& r = records[i];
    uint64_t readTo = 0;
    if (!window.Holds(r.localOffset, kHeaderRoom)) {
      readTo = r.localOffset + kHeaderRoom;
      for (size_t j = k + 1; j < order.size(); ++j) {
        const uint64_t next = order[j].first;
        if (next > readTo + kGap || next + kHeaderRoom > r.localOffset + kBatch) break;
        readTo = std::max(readTo, next + kHeaderRoom);
      }
    }
    // A header that is missing, or whose data runs past the end of the file, fails when
    // its entry is read; the entry writes nothing that another could repeat.
    const uint8_t* h = window.Get(r.localOffset, kLocalLen, readTo);
    if (h == nullptr || Le32(h) != kLocalSignature) continue;
    const uint16_t flags = Le16(h + 6), method = Le16(h + 8);
    const uint32_t crc = Le32(h + 14);
    uint64_t compSize = Le32(h + 18), size = Le32(h + 22);
    const size_t nameLen = Le16(h + 26), extraLen = Le16(h + 28);
    const uint64_t dataStart = r.localOffset + kLocalLen + nameLen + extraLen;
    if (dataStart > fileSize || r.compSize > fileSize - dataStart) continue;
    h = window.Get(r.localOffset, kLocalLen + nameLen + extraLen);
    if (h == nullptr) continue;
    zip64Values(h + kLocalLen + nameLen, extraLen, {&size, &compSize});
    if (method != r.method || nameLen != r.name.size() ||
        std::memcmp(h + kLocalLen, r.name.data(), nameLen) != 0) {
      differs = true;
    }
    // With a data descriptor the local header need not know the sizes and CRC-32.
    if (!(flags & kDescriptorFlag) && (crc != r.crc || compSize != r.compSize || size != r.size)) {
      differs = true;
    }
    uint64_t end = dataStart + r.compSize;
    if (flags & kDescriptorFlag) {
      const size_t avail = static_cast<size_t>(std::min<uint64_t>(24, fileSize - end));
      end += descriptorLength(window.Get(end, avail), avail, r);
    }
    spans.push_back({r.localOffset, end, i});
  }
  spans.push_back({directory.offset, std::max(fileSize, directory.offset), kDirectorySpan});
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  const Span* reach = nullptr;  // the span reaching furthest so far
  for (const Span& s : spans) {
    if (reach != nullptr && s.start < reach->end) {
      const Span& first = reach->index == kDirectorySpan ? s : *reach;
      const Span& second = reach->index == kDirectorySpan ? *reach : s;
      if (second.index == kDirectorySpan) {
        return Errorf("zip: entry {} reaches into the central directory",
                      blanked(records[first.index].name));
      }
      return Errorf("zip: entries {} and {} share bytes of the archive",
                    blanked(records[first.index].name), blanked(records[second.index].name));
    }
    if (reach == nullptr || s.end > reach->end) reach = &s;
  }
  if (differs) return Error::New(kAmbiguous);
  return {};
}

// A libzip source reading the one opened archive file: libzip never opens the archive by
// name. Made with zip_source_function_create, freed by libzip (ZIP_SOURCE_FREE). libzip
// reads a large central directory a record at a time, a few small reads each; these are
// served from one read-ahead buffer, as a buffered file would serve them, not a system
// call each.
struct ArchiveSource {
  static constexpr size_t kChunk = 64 * 1024;

  const ArchiveFile& file;
  uint64_t offset = 0;
  std::vector<uint8_t> buf;  // [bufStart, bufStart + buf.size()) of the file
  uint64_t bufStart = 0;
  zip_error_t error;
  Error failure;  // the file's own read error, reported in place of libzip's

  explicit ArchiveSource(const ArchiveFile& f) : file(f) { zip_error_init(&error); }
  ~ArchiveSource() { zip_error_fini(&error); }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // Up to `len` bytes at `offset` into `data`; 0 at the end of the file.
  zip_int64_t Read(uint8_t* data, zip_uint64_t len) {
    size_t got = 0;
    Error err;
    if (len >= kChunk) {
      err = file.ReadAt(data, static_cast<size_t>(std::min<zip_uint64_t>(len, SIZE_MAX)), offset,
                        &got);
    } else {
      if (offset < bufStart || offset - bufStart >= buf.size()) {
        buf.resize(kChunk);
        size_t filled = 0;
        err = file.ReadAt(buf.data(), buf.size(), offset, &filled);
        buf.resize(err ? 0 : filled);
        bufStart = offset;
      }
      if (!err) {
        got = static_cast<size_t>(std::min<uint64_t>(len, buf.size() - (offset - bufStart)));
        if (got > 0) std::memcpy(data, &buf[offset - bufStart], got);
      }
    }
    if (err) {
      failure = std::move(err);
      zip_error_set(&error, ZIP_ER_READ, EIO);
      return -1;
    }
    offset += got;
    return static_cast<zip_int64_t>(got);
  }
};

zip_int64_t archiveSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  ArchiveSource& s = *static_cast<ArchiveSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s.offset = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return s.Read(static_cast<uint8_t*>(data), len);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = s.file.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, len);
    case ZIP_SOURCE_FREE:
      delete &s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at =
          zip_source_seek_compute_offset(s.offset, s.file.size(), data, len, &s.error);
      if (at < 0) return -1;
      s.offset = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s.offset);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

Handle::Handle(::zip* za, const ArchiveFile& file, std::unique_ptr<Directory> directory)
    : za_(za), file_(file), directory_(std::move(directory)) {}

Handle::~Handle() { zip_discard(za_); }

Error Handle::Open(const ArchiveFile& file, std::unique_ptr<Handle>* out) {
  // The end record and the directory are settled before libzip reads them, which it would
  // do once for every end record it finds.
  auto directory = std::make_unique<Directory>();
  if (auto err = findDirectory(file, directory.get())) return err;
  zip_error_t error;
  zip_error_init(&error);
  auto* state = new ArchiveSource(file);
  zip_source_t* src = zip_source_function_create(archiveSource, state, &error);
  if (src == nullptr) {
    delete state;
    Error err = readerError(&error, file.path());
    zip_error_fini(&error);
    return err;
  }
  ::zip* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (za == nullptr) {
    // The source, and so `state`, lives until it is freed here.
    Error err = state->failure ? state->failure : readerError(&error, file.path());
    zip_source_free(src);
    zip_error_fini(&error);
    return err;
  }
  zip_error_fini(&error);
  out->reset(new Handle(za, file, std::move(directory)));
  return {};
}

Error ReadEntries(Handle& handle, std::vector<Entry>* entries) {
  const std::string& path = handle.file().path();
  ::zip* za = handle.raw();
  const std::vector<CentralRecord>& records = handle.directory().records;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Error::New(kNotZip);
  if (static_cast<uint64_t>(count) != records.size()) return Error::New(kAmbiguous);

  entries->clear();
  entries->reserve(static_cast<size_t>(count));
  std::vector<ExtraField> extras;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const CentralRecord& r = records[i];
    Entry e;
    e.index = i;
    zip_stat_t st;
    zip_stat_init(&st);
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || st.name == nullptr ||
        zip_file_get_external_attributes(za, i, 0, &host, &attributes) != 0) {
      return readerError(zip_get_error(za), path);
    }
    // The stored name, byte for byte, whatever a Unicode Path field says.
    e.name = blanked(r.name);
    // Both readings must have seen the same record. libzip's name is a C string, and the
    // text of a Unicode Path field when there is one: what it was read from is compared.
    std::string_view libzipName = r.hasUnicodeName ? r.unicodeName : e.name;
    libzipName = libzipName.substr(0, libzipName.find('\0'));
    if (libzipName != st.name || r.size != st.size || r.compSize != st.comp_size ||
        r.crc != st.crc) {
      return Error::New(kAmbiguous);
    }
    e.mode = ModeFromAttributes(host, attributes, e.name);
    e.size = st.size;
    e.compSize = st.comp_size;
    e.localOffset = r.localOffset;
    e.crc = st.crc;
    e.method = st.comp_method;
    e.encrypted = st.encryption_method != ZIP_EM_NONE;

    extras.clear();
    const zip_int16_t n = zip_file_extra_fields_count(za, i, ZIP_FL_CENTRAL);
    for (zip_int16_t k = 0; k < n; ++k) {
      zip_uint16_t id = 0;
      zip_uint16_t len = 0;
      const zip_uint8_t* data =
          zip_file_extra_field_get(za, i, static_cast<zip_uint16_t>(k), &id, &len, ZIP_FL_CENTRAL);
      if (data == nullptr && len != 0) continue;
      ExtraField field{id, {}};
      if (len) field.data.assign(data, data + len);
      extras.push_back(std::move(field));
    }
    e.modified = ModTime(extras, r.time, r.date);
    entries->push_back(std::move(e));
  }
  return checkLocalHeaders(handle.file(), handle.directory());
}

EntryReader::EntryReader() : in_(kInputSize) {}

// Out of line: inflate_state is complete only here.
EntryReader::~EntryReader() = default;

Error EntryReader::fill() {
  const uint64_t left = entry_->compSize - consumed_;
  size_t got = 0;
  if (auto err =
          file_->ReadAt(in_.data(), static_cast<size_t>(std::min<uint64_t>(left, in_.size())),
                        dataStart_ + consumed_, &got)) {
    return err;
  }
  if (got == 0 && left > 0) return Error::New("unexpected EOF");
  inPos_ = 0;
  inLen_ = got;
  consumed_ += got;
  return {};
}

Error EntryReader::Open(const ArchiveFile& file, const Entry& entry) {
  if ((entry.method != kStored && entry.method != kDeflated) || entry.encrypted) {
    return Error::New(kUnsupported);
  }
  file_ = &file;
  entry_ = &entry;
  // The local header repeats the name and may carry other extra fields than the
  // central record, so only its own lengths tell where the data starts. One read, sized
  // to the entry, brings the header and, for small entries, all of their data: reading a
  // whole buffer for every small file would cost more than the file itself. A local
  // extra field longer than guessed only means a second read.
  const uint64_t guess = 30u + entry.name.size() + 128u + entry.compSize;
  size_t got = 0;
  if (auto err = file.ReadAt(in_.data(), static_cast<size_t>(std::min<uint64_t>(guess, in_.size())),
                             entry.localOffset, &got)) {
    return err;
  }
  // Too few bytes means the file ends too early (it may have shrunk since the directory
  // was read), not that it is something other than an archive.
  if (got < 30) return Error::New("unexpected EOF");
  if (Le32(in_.data()) != 0x04034b50) return Error::New(kNotZip);
  const uint64_t header = 30u + Le16(in_.data() + 26) + Le16(in_.data() + 28);
  dataStart_ = entry.localOffset + header;
  if (dataStart_ > file.size() || entry.compSize > file.size() - dataStart_) {
    return Error::New("unexpected EOF");
  }
  inPos_ = static_cast<size_t>(std::min<uint64_t>(header, got));
  inLen_ = static_cast<size_t>(std::min<uint64_t>(got, header + entry.compSize));
  consumed_ = inLen_ - inPos_;
  produced_ = 0;
  crc_ = 0;
  ended_ = false;
  streamEnd_ = false;
  if (entry.method == kDeflated) {
    if (!inflater_) inflater_ = std::make_unique<inflate_state>();
    // Raw deflate: no wrapper, no checksum of ISA-L's own; the CRC-32 is taken below.
    isal_inflate_init(inflater_.get());
  }
  return {};
}

Error EntryReader::finish(size_t* got) {
  *got = 0;
  if (produced_ != entry_->size) return Error::New("unexpected EOF");
  if (crc_ != entry_->crc) return Error::New(kChecksum);
  ended_ = true;
  return {};
}

// Inflates into buf until it is full or the stream ends; *n is what was produced. A call
// that neither takes input nor gives output means the compressed data ended inside the
// stream: with nothing produced that is the end of the file, otherwise the next call
// reports it.
Error EntryReader::inflateInto(char* buf, size_t capacity, size_t* n) {
  inflate_state& st = *inflater_;
  st.next_out = reinterpret_cast<uint8_t*>(buf);
  // Both counts are 32 bits wide; the callers' buffers are far smaller.
  st.avail_out = static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX));
  const uint32_t outSize = st.avail_out;
  while (st.avail_out > 0) {
    if (inPos_ == inLen_ && consumed_ < entry_->compSize) {
      if (auto err = fill()) return err;
    }
    st.next_in = in_.data() + inPos_;
    st.avail_in = static_cast<uint32_t>(inLen_ - inPos_);
    const uint32_t inBefore = st.avail_in, outBefore = st.avail_out;
    const int rc = isal_inflate(&st);
    inPos_ += inBefore - st.avail_in;
    if (rc < 0 || rc == ISAL_NEED_DICT) return Error::New(kNotZip);
    if (st.block_state == ISAL_BLOCK_FINISH) {
      streamEnd_ = true;
      break;
    }
    if (st.avail_in == inBefore && st.avail_out == outBefore) {
      if (st.avail_out == outSize) return Error::New("unexpected EOF");
      break;
    }
  }
  *n = outSize - st.avail_out;
  return {};
}

Error EntryReader::Read(char* buf, size_t capacity, size_t* got) {
  *got = 0;
  if (ended_) return {};
  size_t n = 0;
  if (entry_->method == kStored) {
    if (inPos_ == inLen_) {
      if (consumed_ == entry_->compSize) return finish(got);
      if (auto err = fill()) return err;
    }
    n = std::min(capacity, inLen_ - inPos_);
    std::memcpy(buf, in_.data() + inPos_, n);
    inPos_ += n;
  } else {
    if (streamEnd_) return finish(got);
    if (auto err = inflateInto(buf, capacity, &n)) return err;
    if (n == 0) return finish(got);
  }
  produced_ += n;
  if (produced_ > entry_->size) return Error::New(kNotZip);
  crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buf), n);
  *got = n;
  return {};
}

}  // namespace Util::zip
