// Levelled JSON-lines logger values.
//
// A Logger is an immutable, cheaply copied value: its writer, level, format
// and fixed fields. With() returns a new logger with more fixed fields; the
// original is unchanged. Events below the logger's level return before any
// field is formatted; an enabled event is built in its own buffer and handed
// to the writer in one Write call, so loggers need no locking.
//
//   logger.Info("scan started", {{"pid", 1}, {"path", p}, err});
//
// JSON line layout: "lvl", the fixed fields in the order they were added,
// the event's fields in the order given, "ts", then "msg" (left out when
// empty).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "core/log/writer.h"

namespace tavro::log {

// Event levels; kNoLevel events carry no "lvl" field.
enum class Level : int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPanic = 5, kNoLevel = 6 };

// "debug" ... "panic"; empty for kNoLevel and unknown values.
std::string_view LevelName(Level level);

// One typed event field. Fields only borrow their key and text: they are
// meant to be built at the call site and used during that call.
class Field {
 public:
  enum class Kind : uint8_t { kString, kInt, kUint, kBool, kDouble, kTime, kJson, kNone };

  Field(std::string_view key, std::string_view v) : key_(key), kind_(Kind::kString), str_(v) {}
  Field(std::string_view key, const char* v) : Field(key, std::string_view(v)) {}
  Field(std::string_view key, const std::string& v) : Field(key, std::string_view(v)) {}
  template <std::integral T>
  Field(std::string_view key, T v) : key_(key) {
    if constexpr (std::same_as<T, bool>) {
      kind_ = Kind::kBool;
      b_ = v;
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  Field(std::string_view key, double v) : key_(key), kind_(Kind::kDouble), d_(v) {}
  Field(std::string_view key, float v) : Field(key, static_cast<double>(v)) {}
  Field(std::string_view key, base::Time v) : key_(key), kind_(Kind::kTime), t_(v) {}
  // An error value under `key`; a nil error adds no field.
  Field(std::string_view key, const base::Error& err)
      : key_(key), kind_(err ? Kind::kString : Kind::kNone), str_(err ? std::string_view(err.Text()) : "") {}
  // An error value under "error".
  Field(const base::Error& err) : Field("error", err) {}  // NOLINT: implicit on purpose
  // A value that is already JSON text (an object, say), written as it is.
  // The caller vouches for `json` being one well-formed JSON value.
  static Field Json(std::string_view key, std::string_view json) {
    Field f(key, json);
    f.kind_ = Kind::kJson;
    return f;
  }

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  bool bool_value() const { return b_; }
  double double_value() const { return d_; }
  base::Time time_value() const { return t_; }

 private:
  std::string_view key_;
  Kind kind_ = Kind::kNone;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  double d_ = 0;
  base::Time t_;
};

using Fields = std::initializer_list<Field>;

enum class Format : uint8_t {
  kJson,     // one JSON object per line, time as Unix seconds
  kConsole,  // human-readable line, time as RFC 3339 in local time
};

struct LoggerOptions {
  Level level = Level::kDebug;
  Format format = Format::kJson;
  // Terminal colour codes in the console form.
  bool color = true;
  // Clock of the time stamps; nullptr means the system clock.
  base::Clock* clock = nullptr;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<Writer> writer, LoggerOptions options);

  // A copy carrying further fixed fields after the existing ones.
  Logger With(Fields fields) const;
  Logger With(std::string_view key, std::string_view value) const { return With({{key, value}}); }
  // A copy with another minimum level.
  Logger WithLevel(Level level) const;

  Level level() const;
  // True when events of `level` are written.
  bool Enabled(Level level) const;

  void Debug(std::string_view msg, Fields fields = {}) const { Log(Level::kDebug, msg, fields); }
  void Info(std::string_view msg, Fields fields = {}) const { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, Fields fields = {}) const { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, Fields fields = {}) const { Log(Level::kError, msg, fields); }
  // Fatal and Panic only log; ending the process is the caller's decision.
  void Fatal(std::string_view msg, Fields fields = {}) const { Log(Level::kFatal, msg, fields); }
  void Panic(std::string_view msg, Fields fields = {}) const { Log(Level::kPanic, msg, fields); }
  // An event without a level ("lvl" left out).
  void Print(std::string_view msg, Fields fields = {}) const { Log(Level::kNoLevel, msg, fields); }

  void Log(Level level, std::string_view msg, Fields fields) const;

  // The line an event would produce, without writing it (for tests).
  std::string Render(Level level, std::string_view msg, Fields fields) const;

 private:
  struct OwnedField {
    std::string key;
    Field::Kind kind;
    std::string str;
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    double d = 0;
    base::Time t;
    Field View() const;
  };
  struct Core {
    std::shared_ptr<Writer> writer;
    LoggerOptions options;
    std::vector<OwnedField> fixed;
    std::string fixed_json;  // ,"pid":1,"svc":"ap" ready to copy
  };
  explicit Logger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}
  std::string FormatJson(Level level, std::string_view msg, Fields fields, base::Time now) const;
  std::string FormatConsole(Level level, std::string_view msg, Fields fields, base::Time now) const;

  std::shared_ptr<const Core> core_;
};

}  // namespace tavro::log
