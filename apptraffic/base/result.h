// Errors as values. Every fallible operation of the helper returns a Result
// whose error carries the fixed text the user or the engine reports.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace velnor {

class Error {
 public:
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}
  const std::string& text() const { return text_; }
  // The system error number behind a platform error; 0 for the helper's own
  // errors. Callers decide on it, never on the text.
  int code() const { return code_; }
  // Errors are the same when they say the same.
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  int code_ = 0;
};

// The one way the helper words a system error number: the C library's
// untranslated description (independent of the locale) with its first
// letter lowered unless it starts an acronym, so EPERM reads "operation not
// permitted", EBUSY "device or resource busy" and EIO "input/output error".
// A number the C library does not know (including 0 and negative numbers)
// reads "errno N".
inline std::string systemErrorText(long long err) {
  const char* description = nullptr;
  if (err > 0 && err <= 0x7fffffff) description = ::strerrordesc_np(static_cast<int>(err));
  if (description == nullptr || *description == '\0') return "errno " + std::to_string(err);
  std::string text(description);
  const bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!acronym && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

inline int errorCode(long long err) { return err > 0 && err <= 0x7fffffff ? static_cast<int>(err) : 0; }

// A system error number on its own.
inline Error systemError(long long err) { return Error(systemErrorText(err), errorCode(err)); }

// An error code of the standard library or Asio: system error numbers in
// the helper's one wording, other categories with their own message.
inline Error systemError(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return systemError(ec.value());
  return Error(ec.message());
}

// A system error number prefixed with what was attempted.
inline Error errnoError(std::string_view what, long long err = errno) {
  std::string text(what);
  text += ": ";
  text += systemErrorText(err);
  return Error(std::move(text), errorCode(err));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Outcome = Result<void>;

inline Outcome success() { return {}; }

}  // namespace velnor
