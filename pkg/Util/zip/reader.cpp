#include "pkg/Util/zip/reader.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "pkg/Util/zip/little_endian.h"

namespace Util::zip {

namespace {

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
// End records are looked for in this many bytes at the end of the file: the longest
// comment and one byte more, the end record and the zip64 locator in front of it.
constexpr uint64_t kTailLen = 65536 + kEndLen + kLocatorLen;
constexpr uint16_t kDescriptorFlag = 1 << 3;
constexpr uint16_t kZip64Field = 0x0001;

// The name as entries are named: a NUL inside it is a blank, so it cannot end early, for
// a reader that takes names as C strings, and mean something else than what was checked.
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

// The values of a local header's zip64 extra field (0x0001) among `extra`: in order, only
// those whose 32-bit field overflowed. True when the field is there.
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
  // The records name a disk other than the first, or count the entries on this disk
  // otherwise than in all: a part of an archive split over disks. Still a reading, since
  // readers that ignore those fields take it, but never the one read.
  bool split = false;
};

// Appends to `out` the readings of the end record at `pos` that could stand for a whole
// archive: its comment fits the file; its directory (through a zip64 end record when a locator
// precedes it, as readers go: the one the locator names, and the one right before the locator,
// where readers that count bytes in front of the archive look) lies before the end records, is
// large enough for its count of 46-byte records, and begins with a central record's signature when
// it is not empty. Each directory is read at its written offset and, with `shiftedToo` and when
// that is another, right before the end records. Four bytes "PK\5\6" that happen to stand in a
// comment are followed by text, not by offsets that fit and a central record where the offset
// points. Disk numbers and the count of entries on this disk decide nothing here (see `split`).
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
    if (pos - kLocatorLen < kZip64EndLen) return;
    const uint64_t adjacent = pos - kLocatorLen - kZip64EndLen;
    for (const uint64_t at : {Le64(loc + 8), adjacent}) {
      if (at > adjacent || (!written.empty() && written[0].limit == at)) continue;
      if (at == adjacent && at != Le64(loc + 8) && !shiftedToo) continue;
      uint8_t z[kZip64EndLen];
      size_t got = 0;
      if (file.ReadAt(z, sizeof z, at, &got) || got != sizeof z) continue;
      if (Le32(z) != kZip64EndSignature) continue;
      EndRecord end{.offset = Le64(z + 48), .size = Le64(z + 40), .count = Le64(z + 32)};
      end.zip64 = true;
      end.split = Le32(loc + 4) != 0 || Le32(z + 16) != 0 || Le32(z + 20) != 0 ||
                  Le64(z + 24) != Le64(z + 32);
      written.push_back({end, at});
    }
  } else {
    EndRecord end{.offset = Le32(e + 16), .size = Le32(e + 12), .count = Le16(e + 10)};
    end.split = Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10);
    written.push_back({end, pos});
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

// Where the central directory lies, once its one reading is settled.
struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
};

constexpr uint16_t kEncryptedFlag = 1 << 0;
constexpr uint16_t kUtf8Flag = 1 << 11;
constexpr uint16_t kAesMethod = 99;
constexpr uint16_t kAesField = 0x9901;

// Whether `text`, flagged as UTF-8, reads as UTF-8: printable ASCII, tab, CR and LF, and
// sequences of a lead byte and as many continuation bytes as it announces. A control
// character (a NUL among them) or a stray byte is not text that claims to be UTF-8.
bool readsAsUtf8(const uint8_t* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = text[i];
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
    size_t more = 0;
    if ((c & 0xe0) == 0xc0) {
      more = 1;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3;
    } else {
      return false;
    }
    if (i + more >= len) return false;
    for (size_t j = 1; j <= more; ++j) {
      if ((text[i + j] & 0xc0) != 0x80) return false;
    }
    i += more;
  }
  return true;
}

// The extra fields of a record, each wholly inside `extra`; up to three zero bytes after
// the last one are padding (aligned stored data, as Android's zipalign writes it). Anything
// else there is not an archive's.
Error splitExtraFields(const uint8_t* extra, size_t len, std::vector<ExtraField>* fields) {
  fields->clear();
  size_t at = 0;
  while (len - at >= 4) {
    const uint16_t id = Le16(extra + at), fieldLen = Le16(extra + at + 2);
    if (fieldLen > len - at - 4) return Error::New(kNotZip);
    fields->push_back({id, std::vector<uint8_t>(extra + at + 4, extra + at + 4 + fieldLen)});
    at += 4 + fieldLen;
  }
  for (; at < len; ++at) {
    if (extra[at] != 0) return Error::New(kNotZip);
  }
  return {};
}

const ExtraField* findField(const std::vector<ExtraField>& fields, uint16_t id) {
  for (const ExtraField& f : fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// The 64-bit values of a central record whose 32-bit fields are all ones: from its first
// zip64 field, in the order size, compressed size, local header offset, then the disk
// number when its 16-bit field is all ones. The field holds exactly those, or it is the
// whole 24 bytes (28 with the disk) and repeats every value the record ends up with.
Error readZip64(const std::vector<ExtraField>& fields, uint32_t disk, Entry* e) {
  constexpr uint64_t kAllOnes = 0xffffffff;
  if (e->size != kAllOnes && e->compSize != kAllOnes && e->localOffset != kAllOnes) return {};
  const ExtraField* field = findField(fields, kZip64Field);
  if (field == nullptr) return Error::New(kNotZip);
  const std::vector<uint8_t>& d = field->data;
  size_t at = 0;
  bool whole = true;  // every value needed was there
  auto take = [&](uint64_t* value, size_t width) {
    if (!whole || d.size() - at < width) {
      whole = false;
      *value = 0;
      return;
    }
    *value = width == 8 ? Le64(d.data() + at) : Le32(d.data() + at);
    at += width;
  };
  if (e->size == kAllOnes) take(&e->size, 8);
  if (e->compSize == kAllOnes) take(&e->compSize, 8);
  if (e->localOffset == kAllOnes) take(&e->localOffset, 8);
  if (disk == 0xffff) {
    uint64_t wide = 0;
    take(&wide, 4);
    disk = static_cast<uint32_t>(wide);
  }
  if (whole && at == d.size()) return {};
  bool repeats = d.size() == 24 || d.size() == 28;
  if (d.size() == 28 && Le32(d.data() + 24) != disk) repeats = false;
  if (repeats && (Le64(d.data()) != e->size || Le64(d.data() + 8) != e->compSize ||
                  Le64(d.data() + 16) != e->localOffset)) {
    repeats = false;
  }
  return repeats ? Error() : Error::New(kNotZip);
}

// An entry of method 99 is encrypted with AES and names its own method in a field of 7
// bytes: version 1 or 2, "AE", strength 1 to 3 and the method. Its data is never read, but
// a field that says something else is refused as the archive's, an unknown encryption as
// unsupported.
Error checkAesField(const std::vector<ExtraField>& fields) {
  const ExtraField* field = findField(fields, kAesField);
  if (field == nullptr || field->data.size() < 7) return Error::New(kNotZip);
  const uint8_t* d = field->data.data();
  const uint16_t version = Le16(d);
  if ((version != 1 && version != 2) || d[2] != 'A' || d[3] != 'E' || d[4] < 1 || d[4] > 3) {
    return Error::New(kUnsupported);
  }
  if (field->data.size() != 7) return Error::New(kNotZip);
  return {};
}

// The entry of the central record `h`, whose name, extra field and comment follow it. The
// name is kept as stored (a NUL too, until the local headers were compared); the mode comes
// from the host and external attributes, the time from the extra fields or the MS-DOS
// fields. Refused: a name or comment flagged as UTF-8 that is not, extra fields that do not
// fill their room, zip64 values missing or contradicting, an offset no file can have.
Error readRecord(const uint8_t* h, std::vector<ExtraField>& fields, Entry* e) {
  const uint16_t flags = Le16(h + 8);
  const size_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
  const uint8_t* name = h + kCentralLen;
  const uint8_t* extra = name + nameLen;
  const uint8_t* comment = extra + extraLen;
  if ((flags & kUtf8Flag) && !readsAsUtf8(name, nameLen)) return Error::New(kNotZip);
  if (auto err = splitExtraFields(extra, extraLen, &fields)) return err;
  if ((flags & kUtf8Flag) && !readsAsUtf8(comment, commentLen)) return Error::New(kNotZip);
  e->name.assign(reinterpret_cast<const char*>(name), nameLen);
  e->method = Le16(h + 10);
  e->crc = Le32(h + 16);
  e->compSize = Le32(h + 20);
  e->size = Le32(h + 24);
  e->localOffset = Le32(h + 42);
  if (auto err = readZip64(fields, Le16(h + 34), e)) return err;
  // Offsets are read as signed 64-bit file positions.
  if (e->localOffset > static_cast<uint64_t>(INT64_MAX)) return Error::New(kNotZip);
  e->encrypted = (flags & kEncryptedFlag) != 0;
  if (e->method == kAesMethod) {
    if (auto err = checkAesField(fields)) return err;
    e->encrypted = true;
  }
  e->mode = ModeFromAttributes(h[5], Le32(h + 38), e->name);
  e->modified = ModTime(fields, Le16(h + 12), Le16(h + 14));
  return {};
}

// Walks the central records of `end`. Well-formed when they fill its size exactly and are
// as many as it says or, the Info-ZIP way of doing without zip64, more by whole multiples
// of 65,536. Refused past kMaxEntries records, and a record readRecord refuses. With
// `out`, every record's entry is kept.
Error walkDirectory(const ArchiveFile& file, const EndRecord& end, bool* wellFormed,
                    std::vector<Entry>* out) {
  *wellFormed = false;
  Window window(file, 64 * 1024);
  if (out) {
    out->clear();
    out->reserve(static_cast<size_t>(std::min(end.count, end.size / kCentralLen)));
  }
  std::vector<ExtraField> fields;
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
      h = window.Get(pos, static_cast<size_t>(len));
      if (h == nullptr) return {};
      Entry e;
      e.index = n;
      if (auto err = readRecord(h, fields, &e)) return err;
      out->push_back(std::move(e));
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
// (copies of the end record, each of which a reader that tries them all would read the
// whole directory for). Shifted readings count for the last end record that has a reading only:
// readers that shift take the last end record in the file, and an archive stored as an entry (a
// plugin, a Java library) has its end record, which leads to its own directory once
// shifted, in front of the archive's own. The one reading must be at the written offsets:
// entries are read at those, and an archive with bytes in front of it that its offsets do
// not count is refused as kShifted.
Error findDirectory(const ArchiveFile& file, std::vector<Entry>* entries, Directory* out) {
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
  if (end.split) return Error::New(kNotZip);
  if (end.count > kMaxEntries) return Error::New(kTooManyEntries);
  bool wellFormed = false;
  // A directory that could hold more records than its count allows is counted first,
  // without keeping them.
  if (!end.zip64 && end.size / kCentralLen > kMaxEntries) {
    if (auto err = walkDirectory(file, end, &wellFormed, nullptr)) return err;
    if (!wellFormed) return Error::New(kNotZip);
  }
  if (auto err = walkDirectory(file, end, &wellFormed, entries)) return err;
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
uint64_t descriptorLength(const uint8_t* d, size_t avail, const Entry& r) {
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
Error checkLocalHeaders(const ArchiveFile& file, const Directory& directory,
                        const std::vector<Entry>& records) {
  const uint64_t fileSize = file.size();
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
    const Entry& r = records[i];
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

}  // namespace

Result<std::vector<Entry>> ReadEntries(const ArchiveFile& file) {
  std::vector<Entry> entries;
  Directory directory;
  if (auto err = findDirectory(file, &entries, &directory)) return err;
  if (auto err = checkLocalHeaders(file, directory, entries)) return err;
  for (Entry& e : entries) e.name = blanked(std::move(e.name));
  return entries;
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
