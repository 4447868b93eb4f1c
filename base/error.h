// Error values and results shared by every package.
//
// An Error is either nil (no error) or carries a short lower-case text.
// Sentinel errors are made once with Error::New and compared by identity with
// Is(), which also looks through errors wrapped around them.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavro::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error that wraps `cause`: its text is `text`, and Is() finds `cause`.
  static Error Wrap(std::string text, const Error& cause);
  // An error from an errno value, text as strerror in lower case. Errors of
  // the same errno compare equal with Is().
  static Error FromErrno(int errnum);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  const std::string& Text() const;
  // errno of this error or of the first wrapped error that has one, else 0.
  int Errno() const;

  // True when this error is `target` or wraps it. A nil target matches only
  // a nil error.
  bool Is(const Error& target) const;

  // "prefix: text", wrapping this error. Nil stays nil.
  Error Prefix(std::string_view prefix) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    int errnum = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A new error from a printf-style text.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// File-system error in the form "<op> <path>: <reason>", reason in lower case
// ("stat /x: no such file or directory"). Is() matches FromErrno(errnum).
Error FsError(std::string_view op, std::string_view path, int errnum);

// The lower-case strerror text ("no such file or directory").
std::string ErrnoText(int errnum);

// Common sentinels.
const Error& ErrNotExist();   // ENOENT
const Error& ErrExist();      // EEXIST
const Error& ErrPermission(); // EACCES
const Error& ErrCancelled();  // "context canceled"
const Error& ErrClosed();     // "closed"
const Error& ErrTimeout();    // "timeout"

// Result<T>: a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    static const Error kNil;
    return ok() ? kNil : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavro::base

// Propagates the error of an expression returning Error.
#define TAVRO_RETURN_IF_ERROR(expr)            \
  do {                                         \
    ::tavro::base::Error tavro_err_ = (expr);  \
    if (tavro_err_) return tavro_err_;         \
  } while (0)
