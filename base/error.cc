/*
 * Errors are immutable, shared Rep nodes linked by cause, and two errors are the same when they
 * point to the same node. Wrap and Prefix put a new node in front, while Is and Errno walk from
 * the outermost node inwards. FromErrno hands out one node per errno value from a locked table,
 * which is how FsError results match sentinels such as ErrNotExist.
 */
#include "base/error.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace tavro::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), 0, nullptr}));
}

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), 0, cause.rep_}));
}

Error Error::FromErrno(int errnum) {
  // One canonical error per errno, so Is() compares them by identity.
  static std::mutex mu;
  // Allocated and never freed, so the table is still usable while other static objects are being
  // destroyed at exit.
  static auto* table = new std::map<int, std::shared_ptr<const Rep>>();
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*table)[errnum];
  if (!slot) slot = std::make_shared<const Rep>(Rep{ErrnoText(errnum), errnum, nullptr});
  return Error(slot);
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  // Without this case a nil target would be looked for in the chain, and a nil error would not
  // match it.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Error::Prefix(std::string_view prefix) const {
  if (!rep_) return *this;
  std::string text(prefix);
  text += ": ";
  text += rep_->text;
  return Wrap(std::move(text), *this);
}

static std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // The first pass only measures and uses up its argument list, hence the copy. The count leaves
  // out the terminator: "a=3" gives 3, so 4 bytes are allocated and the string is then trimmed to
  // 3.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return Error::New(std::move(s));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // This variant may return a pointer to a static string and leave buf untouched, so only the
  // returned pointer is read.
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant
  std::string text = msg ? msg : "unknown error";
  // tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error FsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  return Error::Wrap(std::move(text), Error::FromErrno(errnum));
}

const Error& ErrNotExist() {
  static const Error e = Error::FromErrno(ENOENT);
  return e;
}
const Error& ErrExist() {
  static const Error e = Error::FromErrno(EEXIST);
  return e;
}
const Error& ErrPermission() {
  static const Error e = Error::FromErrno(EACCES);
  return e;
}
const Error& ErrCancelled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("closed");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}

}  // namespace tavro::base
