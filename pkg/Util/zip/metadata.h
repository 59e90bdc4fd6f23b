#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// How an entry's mode and modification time are read from the raw fields of its
// central-directory record.
namespace Util::zip {

// The host bytes (high byte of "version made by") whose attributes are understood.
inline constexpr uint8_t kHostMsDos = 0;
inline constexpr uint8_t kHostUnix = 3;
inline constexpr uint8_t kHostNtfs = 11;
inline constexpr uint8_t kHostVfat = 14;
inline constexpr uint8_t kHostOsx = 19;

struct EntryMode {
  uint32_t perm = 0;  // permission bits and sticky (01777); never set-user-ID or set-group-ID
  bool isDir = false;
  bool isSymlink = false;  // informational: symbolic links are written as regular files
};

// The mode that `host` and the external attributes give; a name ending in "/" is a
// directory whatever the host says.
EntryMode ModeFromAttributes(uint8_t host, uint32_t externalAttributes, std::string_view name);

struct Timestamp {
  int64_t sec = 0;   // seconds since 1970-01-01 UTC
  int32_t nsec = 0;  // 0..999,999,999
  bool operator==(const Timestamp&) const = default;
};

struct ExtraField {
  uint16_t id = 0;
  std::vector<uint8_t> data;
};

// The modification time: from the last timestamp extra field (0x000a, 0x000d, 0x5455,
// 0x5855) that carries a usable one, otherwise the MS-DOS date and time read as UTC.
Timestamp ModTime(const std::vector<ExtraField>& centralExtras, uint16_t dosTime, uint16_t dosDate);

// The MS-DOS date and time as UTC; out-of-range fields roll over into the next unit.
Timestamp DosTimeToUtc(uint16_t dosTime, uint16_t dosDate);

}  // namespace Util::zip
