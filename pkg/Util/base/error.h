#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Util {

// An operation's outcome: no error, or a message with an optional wrapped inner error.
// A default-constructed Error means success, so `if (auto err = Step()) { ... }` reads
// as "if Step failed". An Error is never dropped unread: a call whose outcome does not
// matter says so with `(void)`.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A failure with this message.
  static Error New(std::string message) {
    Error e;
    e.data_ = std::make_shared<const Data>(Data{std::move(message), nullptr});
    return e;
  }

  // A failure whose message is `message` and which keeps `inner` reachable
  // through Unwrap().
  static Error Wrap(std::string message, const Error& inner) {
    Error e;
    e.data_ = std::make_shared<const Data>(Data{std::move(message), inner.data_});
    return e;
  }

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The message; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return data_ ? data_->message : empty;
  }

  // The wrapped inner error, or success when nothing was wrapped.
  Error Unwrap() const {
    Error e;
    if (data_) e.data_ = data_->inner;
    return e;
  }

  // True when this error or one it wraps, however deep, is `target` itself.
  bool Is(const Error& target) const {
    for (auto d = data_; d; d = d->inner) {
      if (d == target.data_) return true;
    }
    return false;
  }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> inner;
  };
  std::shared_ptr<const Data> data_;
};

// A value, or the Error that kept an operation from making one: what an operation returns
// when a value is its point. `if (auto got = Step(); !got) return got.err();` passes the
// failure on; `*got` or `got.value()` is the value, read only after a check.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as `return v;`
  Result(Error err) : err_(std::move(err)) {     // NOLINT: an Error converts, as `return err;`
    if (!err_) err_ = Error::New("no value and no error");
  }

  explicit operator bool() const { return err_.ok(); }
  bool ok() const { return err_.ok(); }

  // Success when a value is held.
  const Error& err() const { return err_; }

  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

  // The value, or `fallback` after a failure.
  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

// Errorf("failed to read {}: {}", path, err): the message only, like "%v".
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf("open zip failed: {}", err): like "%w"; the last argument must be the inner
// error, which the new error keeps.
template <typename... Args>
Error Wrapf(fmt::format_string<Args...> format, Args&&... args) {
  static_assert(sizeof...(Args) > 0, "Wrapf needs the inner error as its last argument");
  using Last = std::remove_cvref_t<std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>>;
  static_assert(std::is_same_v<Last, Error>, "Wrapf's last argument must be an Error");
  const Error inner = std::get<sizeof...(Args) - 1>(std::forward_as_tuple(args...));
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), inner);
}

}  // namespace Util

// Formats an Error as its message, so that "{}" prints what "%v" would.
template <>
struct fmt::formatter<Util::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const Util::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
