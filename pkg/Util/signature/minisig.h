#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/Util/base/error.h"

// The signature format the archive's vendor signs with: a detached signature file of four
// lines beside the signed file, and the one-line public keys that check it.
//
//   untrusted comment: <text>
//   <base64 of "ED", the 8-byte key id and the 64-byte Ed25519 signature of the file's
//    BLAKE2b-512 hash>
//   trusted comment: <text>
//   <base64 of the 64-byte Ed25519 signature of the signature bytes and the trusted comment>
//
// Parsing is strict: nothing but this form is read, and every other text is refused
// with the line at fault and why. Only the hashed form ("ED") is accepted: the legacy
// form ("Ed") signs the file itself, which Ed25519 can check only with the whole file in
// memory (an archive of gigabytes), and the signing tool has made the hashed form by
// default for years.
namespace Util::signature {

inline constexpr size_t kKeyIdSize = 8;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
// A signature file is four short lines; anything much larger is not one.
inline constexpr size_t kMaxSignatureFileSize = 8192;

using KeyId = std::array<uint8_t, kKeyIdSize>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, kPublicKeySize> key{};
};

struct Signature {
  std::string untrustedComment;
  KeyId keyId{};
  std::array<uint8_t, kSignatureSize> signature{};  // of the file's BLAKE2b-512 hash
  std::string trustedComment;
  std::array<uint8_t, kSignatureSize> globalSignature{};  // of signature || trustedComment
};

// The key id as the signing tool shows it: 16 upper-case hex digits, the id's bytes read
// as a little-endian number.
std::string KeyIdText(const KeyId& id);

// The base64 line of a public key (as in the second line of its .pub file, or given on a
// command line): "Ed", the key id and the key.
Error ParsePublicKey(std::string_view base64, PublicKey* out);

// The whole text of a signature file. Line ends are "\n" or "\r\n"; the last line's end
// may be missing; nothing may follow the fourth line.
Error ParseSignature(std::string_view text, Signature* out);

}  // namespace Util::signature
