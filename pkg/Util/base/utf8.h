#pragma once

#include <cstddef>
#include <string_view>

namespace Util {

// One character read from UTF-8 text. Header-only, so that the flag parser's fuzz target,
// which links no library of ours, can use it.
struct Utf8Char {
  char32_t code;  // U+FFFD when the sequence is not valid
  size_t length;  // bytes taken; 0 when the sequence is not valid
};

// Decodes the UTF-8 sequence that starts at text[i]. Not valid: a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate or a value past U+10FFFF.
inline Utf8Char DecodeUtf8(std::string_view text, size_t i) {
  constexpr Utf8Char kBroken{0xfffd, 0};
  const auto b = static_cast<unsigned char>(text[i]);
  const size_t n = b < 0x80           ? 1
                   : (b >> 5) == 0x6  ? 2
                   : (b >> 4) == 0xe  ? 3
                   : (b >> 3) == 0x1e ? 4
                                      : 0;
  if (n == 0 || i + n > text.size()) return kBroken;
  char32_t cp = n == 1 ? b : b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0) != 0x80) return kBroken;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return kBroken;
  return {cp, n};
}

}  // namespace Util
