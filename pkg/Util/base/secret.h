#pragma once

#include <string>

namespace Util {

// Overwrites a secret's bytes before its memory is given back, so that a password does
// not linger in freed memory. The volatile writes keep the compiler from dropping them as
// dead stores.
inline void WipeSecret(std::string& secret) {
  volatile char* bytes = secret.data();
  for (size_t i = 0; i < secret.capacity(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace Util

namespace Util {

// A text holding a secret, wiped when it goes out of scope. Room is reserved up front so
// that typing into it never moves it and leaves a copy behind.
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
