#pragma once

#include <cstddef>

// Signatures made with the signing tool itself (minisign 0.11) over kSignedText: with the
// test key of tests/keys (hashed and legacy form) and with another key, made for these
// tests and thrown away.
namespace signature_fixtures {

inline constexpr const char* kSignedText = "Halvern signature fixture: the signed bytes.\n";

inline constexpr const char* kTestKey = "RWTxRfpny3FEh6gJvEm8qZx6SlyWy5eMwOecFyeoxnDyCu2UUpYl/Xbe";
inline constexpr const char* kTestKeyId = "874471CB67FA45F1";
inline constexpr const char* kOtherKey = "RWTVvocK2x+Yijj7+eT7FD7Nbi+Z9JdgfTSo8rSkma+b4H/GvHr2RKwd";
inline constexpr const char* kOtherKeyId = "8A981FDB0A87BED5";
// tests/keys/other-key.pub, whose id starts with a zero: its file names it with 15 digits.
inline constexpr const char* kLeadingZeroKey =
    "RWQ4WvA20FH5CBDQHjGTYG7/iRm4fQRgocw2DMl+oqja2HNiDsl1hH29";
inline constexpr const char* kLeadingZeroKeyId = "8F951D036F05A38";

inline constexpr const char* kByTestKey =
    "untrusted comment: signature from minisign secret key\n"
    "RUTxRfpny3FEhzFewt8mTHBsVOpCxOChMXZ1H+BF5+W14oKfJuXvpqrG9sSMSLHOjHCr9uDtxN8ogHm/"
    "jctSQl8ThHLWkoAXDAs=\n"
    "trusted comment: fixture signed with the test key\n"
    "/OqdgPb+heEFQ0oxbKyAT4H+Gd4IlcCuaIoTWZE56zsFX9gdchT8qw4QPIFxvHEbDDX4pwONy4CwU9/DJmWQCQ==\n";

inline constexpr const char* kByOtherKey =
    "untrusted comment: signature from minisign secret key\n"
    "RUTVvocK2x+YiunpFKnuWVL7bnK+ovm4AcSYanZzsGCsAISP7xAHmIICO/RkCjNBtjXJfFAv56dj6AWnRRYF3Bq4V6YM"
    "ydL00QA=\n"
    "trusted comment: fixture signed with another key\n"
    "JaUSnxupGOcT2GZGOXR7C8czQ9ItQFmq7ftU7SNLA4XwrenOpijXrBkhrfA+WOkrPGdvYObPvK/R25QJsf7+DA==\n";

inline constexpr const char* kLegacyByTestKey =
    "untrusted comment: signature from minisign secret key\n"
    "RWTxRfpny3FEh23wIXIdJMbK9K7umYw4g3T+16GZ1eeGJRv7FSn2IgMKkKzpr1xUUYfIUMs4PfJtHLCEmeh2yyfJ7z4f"
    "8G3F0wo=\n"
    "trusted comment: legacy\n"
    "q3Z16+hdS89UtJ8jYXyR+eaN/Ga8nT0sAwJUf6nGYAO6CZlf/CI3nmtFvYuyM1CKT/mrI8zUqH1tVBpgLkKLBw==\n";

// Over three MiB of "x", more than one read of the hash.
inline constexpr size_t kBigSize = 3 << 20;
inline constexpr const char* kBigByTestKey =
    "untrusted comment: signature from minisign secret key\n"
    "RUTxRfpny3FEh4+y8oV73amJI4JAKkBs8UqkuNbilf3q3NfxmgYiAktabUAlyB4aj2044pmpvsKVbRlovZPFiJ9SNR+"
    "taKY6wgY=\n"
    "trusted comment: three MiB of x\n"
    "OdObnaxxg0+AfNC9V3Nx7L2jG/013Vq5kEoz4CEq0Wk++gALKYTG6O5+9kE8wLU3cbbnQGbqdrkcV7SBroePBg==\n";

}  // namespace signature_fixtures
