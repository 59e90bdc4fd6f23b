#include "pkg/Util/zip/metadata.h"

#include "pkg/Util/zip/little_endian.h"

namespace Util::zip {

namespace {

constexpr uint32_t kMsDosReadOnly = 0x01;
constexpr uint32_t kMsDosDirectory = 0x10;

// The Unix file-type field, as zip writers store it whatever the platform.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeSymlink = 0120000;

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// NTFS: a reserved word, then tagged attributes; tag 1 of 24 bytes holds the
// modification, access and creation times in 100 ns ticks since 1601-01-01 UTC.
bool ntfsTime(const std::vector<uint8_t>& f, Timestamp* out) {
  if (f.size() < 4) return false;
  bool found = false;
  size_t pos = 4;
  while (f.size() - pos >= 4) {
    const uint16_t tag = Le16(&f[pos]);
    const uint16_t size = Le16(&f[pos + 2]);
    pos += 4;
    if (f.size() - pos < size) break;
    if (tag == 1 && size == 24) {
      constexpr uint64_t kTicksPerSecond = 10'000'000;
      constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
      const uint64_t ticks = Le64(&f[pos]);
      out->sec = static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
      out->nsec = static_cast<int32_t>(ticks % kTicksPerSecond * 100);
      found = true;
    }
    pos += size;
  }
  return found;
}

// Unix (0x000d) and Info-ZIP Unix (0x5855): access time, then modification time, each
// 32-bit seconds since 1970.
bool unixTime(const std::vector<uint8_t>& f, Timestamp* out) {
  if (f.size() < 8) return false;
  *out = Timestamp{Le32(&f[4]), 0};
  return true;
}

// Extended timestamp (0x5455): a flags byte, then the modification time when bit 0 is set.
bool extendedTime(const std::vector<uint8_t>& f, Timestamp* out) {
  if (f.size() < 5 || (f[0] & 1) == 0) return false;
  *out = Timestamp{Le32(&f[1]), 0};
  return true;
}

}  // namespace

EntryMode ModeFromAttributes(uint8_t host, uint32_t externalAttributes, std::string_view name) {
  EntryMode mode;
  switch (host) {
    case kHostUnix:
    case kHostOsx: {
      const uint32_t unixMode = externalAttributes >> 16;
      // Set-user-ID and set-group-ID never come from an entry: the tree is root's while
      // the installer works in it, and a program of mode 04755 there would run as root
      // for every local user until a later mode change. The product needs neither, on a
      // file nor on a directory. The sticky bit stays.
      mode.perm = unixMode & 01777;
      mode.isDir = (unixMode & kTypeMask) == kTypeDir;
      mode.isSymlink = (unixMode & kTypeMask) == kTypeSymlink;
      break;
    }
    case kHostMsDos:
    case kHostNtfs:
    case kHostVfat:
      if (externalAttributes & kMsDosDirectory) {
        mode.isDir = true;
        mode.perm = 0777;
      } else {
        mode.perm = 0666;
      }
      if (externalAttributes & kMsDosReadOnly) mode.perm &= ~0222u;
      break;
    default:
      break;
  }
  if (!name.empty() && name.back() == '/') mode.isDir = true;
  return mode;
}

Timestamp DosTimeToUtc(uint16_t dosTime, uint16_t dosDate) {
  // Month and day are kept as written; a month of 0 or 13..15 rolls into the
  // neighbouring year, a day of 0 into the previous month, as calendar arithmetic does.
  int64_t year = 1980 + (dosDate >> 9);
  int64_t month = (dosDate >> 5) & 0xf;
  const int64_t day = dosDate & 0x1f;
  const int64_t monthIndex = month - 1;
  year += monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
  month = (monthIndex % 12 + 12) % 12 + 1;
  const int64_t days = daysFromCivil(year, month, 1) + day - 1;
  const int64_t seconds =
      (dosTime >> 11) * 3600 + ((dosTime >> 5) & 0x3f) * 60 + (dosTime & 0x1f) * 2;
  return Timestamp{days * 86400 + seconds, 0};
}

Timestamp ModTime(const std::vector<ExtraField>& centralExtras, uint16_t dosTime,
                  uint16_t dosDate) {
  Timestamp result = DosTimeToUtc(dosTime, dosDate);
  for (const ExtraField& field : centralExtras) {
    Timestamp t;
    bool ok = false;
    switch (field.id) {
      case 0x000a:
        ok = ntfsTime(field.data, &t);
        break;
      case 0x000d:
      case 0x5855:
        ok = unixTime(field.data, &t);
        break;
      case 0x5455:
        ok = extendedTime(field.data, &t);
        break;
      default:
        break;
    }
    if (ok) result = t;
  }
  return result;
}

}  // namespace Util::zip
