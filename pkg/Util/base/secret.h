#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

namespace Util {

// Overwrites a secret's bytes before its memory is given back, so that a password does
// not linger in freed memory. The volatile writes keep the compiler from dropping them as
// dead stores.
template <typename Char>
void WipeSecret(std::basic_string<Char>& secret) {
  volatile Char* units = secret.data();
  for (size_t i = 0; i < secret.capacity(); ++i) units[i] = 0;
  secret.clear();
}

// Appends to a text that may hold a secret. A full text is moved to a buffer twice its
// size by hand, and the one it leaves is wiped before it is given back: growing the
// string the usual way would free the old buffer with the secret's first part in it.
// The character type comes from the secret alone, so that any text converts to `more`.
template <typename Char>
void AppendSecret(std::basic_string<Char>& secret,
                  std::type_identity_t<std::basic_string_view<Char>> more) {
  if (secret.size() + more.size() > secret.capacity()) {
    std::basic_string<Char> larger;
    larger.reserve(std::max(2 * secret.capacity(), secret.size() + more.size()));
    larger.assign(secret);
    WipeSecret(secret);
    secret.swap(larger);
  }
  secret.append(more);
}

}  // namespace Util

namespace Util {

// A text holding a secret, wiped when it goes out of scope. Room is reserved up front so
// that an ordinary password never moves; a longer one grows through AppendSecret.
class SecretText {
 public:
  explicit SecretText(size_t room = 4096) { text_.reserve(room); }
  ~SecretText() { WipeSecret(text_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace Util
