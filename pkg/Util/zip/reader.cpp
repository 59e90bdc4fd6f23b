#include "pkg/Util/zip/reader.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// One central-directory record as this walk reads it: the fields libzip keeps to itself
// (the MS-DOS time, which its own time reads as local time, and the local header offset)
// and those it also reports, to tell whether both readings saw the same record.
struct RawRecord {
  uint16_t time = 0;
  uint16_t date = 0;
  uint64_t localOffset = 0;
  std::string name;
  uint32_t crc = 0;
  uint64_t compSize = 0;
  uint64_t size = 0;
  bool operator==(const RawRecord&) const = default;
};

// Walks `count` central-directory records from `offset`. False when the records are not
// where the end record says.
bool walkCentralDirectory(const ArchiveFile& file, uint64_t offset, uint64_t count,
                          std::vector<RawRecord>* out) {
  const uint64_t fileSize = file.size();
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> buf;
  uint64_t bufStart = 0;
  // Makes [pos, pos + n) available in buf; nullptr past the end of the file.
  auto fetch = [&](uint64_t pos, size_t n) -> const uint8_t* {
    if (pos > fileSize || n > fileSize - pos) return nullptr;
    if (!buf.empty() && pos >= bufStart && pos + n <= bufStart + buf.size()) {
      return &buf[pos - bufStart];
    }
    const size_t len = static_cast<size_t>(std::min<uint64_t>(std::max(n, kChunk), fileSize - pos));
    buf.resize(len);
    bufStart = pos;
    size_t got = 0;
    if (file.ReadAt(buf.data(), len, pos, &got) || got != len) return nullptr;
    return buf.data();
  };
  out->clear();
  out->reserve(static_cast<size_t>(std::min<uint64_t>(count, fileSize / 46)));
  uint64_t pos = offset;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* h = fetch(pos, 46);
    if (h == nullptr || Le32(h) != 0x02014b50) return false;
    const size_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
    h = fetch(pos, 46 + nameLen + extraLen);
    if (h == nullptr) return false;
    RawRecord r{Le16(h + 12), Le16(h + 14),
                Le32(h + 42), std::string(reinterpret_cast<const char*>(h + 46), nameLen),
                Le32(h + 16), Le32(h + 20),
                Le32(h + 24)};
    // libzip reads a NUL inside a name as a blank.
    std::replace(r.name.begin(), r.name.end(), '\0', ' ');
    if (r.size == 0xffffffff || r.compSize == 0xffffffff || r.localOffset == 0xffffffff) {
      // The zip64 field lists, in order, only the values whose 32-bit fields overflowed.
      const uint8_t* x = h + 46 + nameLen;
      const uint8_t* end = x + extraLen;
      while (end - x >= 4) {
        const uint16_t id = Le16(x), len = Le16(x + 2);
        if (static_cast<size_t>(end - x - 4) < len) break;
        if (id == 0x0001) {
          size_t at = 4;
          for (uint64_t* value : {&r.size, &r.compSize, &r.localOffset}) {
            if (*value != 0xffffffff) continue;
            if (at + 8 > 4u + len) break;
            *value = Le64(x + at);
            at += 8;
          }
          break;
        }
        x += 4 + len;
      }
    }
    out->push_back(std::move(r));
    pos += 46u + nameLen + extraLen + commentLen;
  }
  return true;
}

// Whether the records are the ones libzip read, field by field.
bool sameAsLibzip(::zip* za, const std::vector<RawRecord>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || st.name == nullptr) return false;
    const RawRecord& r = records[i];
    if (r.name != st.name || r.size != st.size || r.compSize != st.comp_size || r.crc != st.crc) {
      return false;
    }
  }
  return true;
}

// The raw fields of every record, found from the end-of-central-directory record (and
// its zip64 counterpart) the way a reader finds the directory. Every end record in the
// archive's tail whose directory holds libzip's entries is tried, since a second one
// (in the comment, say) may lead elsewhere: the directory read must be the one libzip
// read, and an archive where that is not one directory is refused.
Error readRawRecords(const ArchiveFile& file, ::zip* za, uint64_t count,
                     std::vector<RawRecord>* out) {
  const uint64_t fileSize = file.size();
  constexpr uint64_t kEndLen = 22;
  if (fileSize < kEndLen) return Error::New(kNotZip);
  const uint64_t tailLen = std::min<uint64_t>(fileSize, kEndLen + 0xffff + 20);
  std::vector<uint8_t> tail(static_cast<size_t>(tailLen));
  size_t got = 0;
  if (auto err = file.ReadAt(tail.data(), tail.size(), fileSize - tailLen, &got)) return err;
  if (got != tail.size()) return Error::New(kNotZip);
  bool found = false;
  bool wellFormed = false;
  std::vector<RawRecord> candidate;
  for (uint64_t i = tailLen - kEndLen + 1; i-- > 0;) {
    const uint8_t* e = &tail[static_cast<size_t>(i)];
    if (Le32(e) != 0x06054b50) continue;
    if (i + kEndLen + Le16(e + 20) > tailLen) continue;
    uint64_t cdOffset = Le32(e + 16);
    uint64_t entries = Le16(e + 10);
    if (i >= 20 && Le32(e - 20) == 0x07064b50) {
      uint8_t z[56];
      const uint64_t zOffset = Le64(e - 20 + 8);
      if (!file.ReadAt(z, sizeof z, zOffset, &got) && got == sizeof z && Le32(z) == 0x06064b50) {
        cdOffset = Le64(z + 48);
        entries = Le64(z + 32);
      }
    }
    if (!walkCentralDirectory(file, cdOffset, count, &candidate)) continue;
    wellFormed = true;
    if (entries != count || !sameAsLibzip(za, candidate)) continue;
    if (found && candidate != *out) return Error::New(kAmbiguous);
    if (!found) *out = std::move(candidate);
    found = true;
  }
  if (found) return {};
  return Error::New(wellFormed ? kAmbiguous : kNotZip);
}

}  // namespace

Handle::~Handle() { zip_discard(za_); }

Error Handle::Open(const std::string& path, std::unique_ptr<Handle>* out) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &error);
  if (src == nullptr) {
    Error err = readerError(&error, path);
    zip_error_fini(&error);
    return err;
  }
  ::zip* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (za == nullptr) {
    zip_source_free(src);
    Error err = readerError(&error, path);
    zip_error_fini(&error);
    return err;
  }
  zip_error_fini(&error);
  out->reset(new Handle(za, path));
  return {};
}

Error ReadEntries(const ArchiveFile& file, Handle& handle, std::vector<Entry>* entries) {
  const std::string& path = handle.path();
  ::zip* za = handle.raw();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Error::New(kNotZip);
  std::vector<RawRecord> records;
  if (auto err = readRawRecords(file, za, static_cast<uint64_t>(count), &records)) return err;

  entries->clear();
  entries->reserve(static_cast<size_t>(count));
  std::vector<ExtraField> extras;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    Entry e;
    e.index = i;
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (name == nullptr || zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 ||
        zip_file_get_external_attributes(za, i, 0, &host, &attributes) != 0) {
      return readerError(zip_get_error(za), path);
    }
    e.name = name;
    e.mode = ModeFromAttributes(host, attributes, e.name);
    e.size = st.size;
    e.compSize = st.comp_size;
    e.localOffset = records[i].localOffset;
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
    e.modified = ModTime(extras, records[i].time, records[i].date);
    entries->push_back(std::move(e));
  }
  return {};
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
