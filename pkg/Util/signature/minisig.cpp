#include "pkg/Util/signature/minisig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Util::signature {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kHashed = "ED";
constexpr std::string_view kLegacy = "Ed";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard base64 of exactly `size` bytes: the length the size gives, '=' padding
// as that length needs it, and the unused low bits of the last character zero, so that
// one byte string has one text only.
Error decodeBase64(std::string_view text, size_t size, std::vector<uint8_t>* out) {
  const size_t want = (size + 2) / 3 * 4;
  if (text.size() != want) {
    return Errorf("{} base64 characters where {} bytes take {}", text.size(), size, want);
  }
  const size_t padding = (3 - size % 3) % 3;
  out->clear();
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i >= want - padding) {
      if (c != '=') return Errorf("'{}' where the padding '=' belongs", c);
      continue;
    }
    const int v = base64Value(c);
    if (v < 0) {
      if (c == '=') return Error::New("'=' before the end");
      return Errorf("a character that is not base64 (byte 0x{:02x})",
                    static_cast<unsigned char>(c));
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out->push_back(static_cast<uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0) return Error::New("the last base64 character has bits set beyond the data");
  return {};
}

// A comment's text: shown on the console and written into the install log, so nothing
// that would act on a terminal or split a line.
Error checkCommentText(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Errorf("the comment holds a control character (byte 0x{:02x})", c);
    }
  }
  return {};
}

// The algorithm word of a decoded signature line.
Error checkSignatureAlgorithm(const std::vector<uint8_t>& bytes) {
  const std::string_view alg(reinterpret_cast<const char*>(bytes.data()), 2);
  if (alg == kHashed) return {};
  if (alg == kLegacy) {
    return Error::New(
        "a legacy signature (algorithm \"Ed\", the file signed unhashed), which is not "
        "accepted: sign again without -l (the hashed form, the default)");
  }
  return Errorf("unknown algorithm \"{}\" (only \"ED\", Ed25519 over BLAKE2b-512)",
                fmt::format("{:02x}{:02x}", bytes[0], bytes[1]));
}

// Splits `text` into lines ended by "\n" or "\r\n" (the last may lack its end).
Error splitLines(std::string_view text, std::vector<std::string_view>* lines) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) {
      return Errorf("line {}: a carriage return inside the line", lines->size() + 1);
    }
    lines->push_back(line);
    start = ended ? end + 1 : end;
  }
  return {};
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  uint64_t n = 0;
  for (size_t i = kKeyIdSize; i-- > 0;) n = (n << 8) | id[i];
  // Unpadded, as the signing tool names the key in its public key file: an id that starts
  // with a zero reads there as it reads here, and a search for it finds the file.
  return fmt::format("{:X}", n);
}

Error ParsePublicKey(std::string_view base64, PublicKey* out) {
  std::vector<uint8_t> bytes;
  if (auto err = decodeBase64(base64, 2 + kKeyIdSize + kPublicKeySize, &bytes)) {
    return Wrapf("not a public key: {}", err);
  }
  // A key's word is "Ed" whichever form its signatures take.
  if (bytes[0] != 'E' || bytes[1] != 'd') {
    return Errorf("not a public key: unknown algorithm \"{:02x}{:02x}\" (only \"Ed\", Ed25519)",
                  bytes[0], bytes[1]);
  }
  std::copy_n(bytes.begin() + 2, kKeyIdSize, out->id.begin());
  std::copy_n(bytes.begin() + 2 + kKeyIdSize, kPublicKeySize, out->key.begin());
  return {};
}

Error ParseSignature(std::string_view text, Signature* out) {
  if (text.size() > kMaxSignatureFileSize) {
    return Errorf("{} bytes, more than a signature file's {}", text.size(), kMaxSignatureFileSize);
  }
  if (text.find('\0') != std::string_view::npos) return Error::New("it holds a NUL byte");
  std::vector<std::string_view> lines;
  if (auto err = splitLines(text, &lines)) return err;
  if (lines.size() != 4) return Errorf("{} lines where a signature has 4", lines.size());

  Signature sig;
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Errorf("line 1 does not start with \"{}\"", kUntrustedPrefix);
  }
  sig.untrustedComment = lines[0].substr(kUntrustedPrefix.size());
  if (auto err = checkCommentText(sig.untrustedComment)) return Wrapf("line 1: {}", err);

  std::vector<uint8_t> bytes;
  if (auto err = decodeBase64(lines[1], 2 + kKeyIdSize + kSignatureSize, &bytes)) {
    return Wrapf("line 2: {}", err);
  }
  if (auto err = checkSignatureAlgorithm(bytes)) return Wrapf("line 2: {}", err);
  std::copy_n(bytes.begin() + 2, kKeyIdSize, sig.keyId.begin());
  std::copy_n(bytes.begin() + 2 + kKeyIdSize, kSignatureSize, sig.signature.begin());

  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Errorf("line 3 does not start with \"{}\"", kTrustedPrefix);
  }
  sig.trustedComment = lines[2].substr(kTrustedPrefix.size());
  if (auto err = checkCommentText(sig.trustedComment)) return Wrapf("line 3: {}", err);

  if (auto err = decodeBase64(lines[3], kSignatureSize, &bytes)) {
    return Wrapf("line 4: {}", err);
  }
  std::copy_n(bytes.begin(), kSignatureSize, sig.globalSignature.begin());
  *out = std::move(sig);
  return {};
}

}  // namespace Util::signature
