/*
 * Turns log events into single JSON or console lines and hands each to the writer in one call. A
 * logger points to a constant Core that copies may share; With and WithLevel clone it, change the
 * clone and wrap that, so existing loggers keep their state. Log checks the level first, then
 * reads the clock and formats. Fixed fields are kept twice: as ready JSON text for FormatJson, and
 * as owned values that FormatConsole can sort among the event's own fields.
 */
#include "core/log/logger.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/json_writer.h"

namespace tavro::log {
namespace {

base::Clock& ClockOf(const LoggerOptions& o) { return o.clock ? *o.clock : base::Clock::System(); }

std::string ConsoleTime(base::Time t) {
  // Whole seconds: the fraction is dropped, not rounded.
  return base::LocalRfc3339(base::Time::FromUnix(t.Unix()), false);
}

void AppendDouble(std::string* out, double v) {
  if (!base::AppendJsonDouble(out, v)) {
    // JSON has no NaN or infinities; they go in as text.
    out->append(std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  }
}

// The format matters only for times: Unix seconds in JSON, quoted local time otherwise. A kJson
// value is copied unchecked, so malformed text there breaks the whole line.
void AppendJsonValue(std::string* out, const Field& f, Format format) {
  switch (f.kind()) {
    case Field::Kind::kString:
      base::AppendJsonString(out, f.str(), false);
      break;
    case Field::Kind::kInt:
      out->append(std::to_string(f.int_value()));
      break;
    case Field::Kind::kUint:
      out->append(std::to_string(f.uint_value()));
      break;
    case Field::Kind::kBool:
      out->append(f.bool_value() ? "true" : "false");
      break;
    case Field::Kind::kDouble:
      AppendDouble(out, f.double_value());
      break;
    case Field::Kind::kTime:
      if (format == Format::kJson) {
        out->append(std::to_string(f.time_value().Unix()));
      } else {
        base::AppendJsonString(out, ConsoleTime(f.time_value()), false);
      }
      break;
    case Field::Kind::kJson:
      out->append(f.str());
      break;
    case Field::Kind::kNone:
      out->append("null");
      break;
  }
}

bool NeedsQuote(std::string_view s) {
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast leaves UTF-8 text unquoted.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

// Strings and times avoid the quotes that JSON would need: path=/tmp/a stays bare, while a value
// with a space, such as "a b", is quoted so that the next key can still be told apart.
void AppendConsoleValue(std::string* out, const Field& f) {
  if (f.kind() == Field::Kind::kString) {
    if (NeedsQuote(f.str())) {
      base::AppendJsonString(out, f.str(), false);
    } else {
      out->append(f.str());
    }
    return;
  }
  if (f.kind() == Field::Kind::kTime) {
    out->append(ConsoleTime(f.time_value()));
    return;
  }
  AppendJsonValue(out, f, Format::kConsole);
}

const char* LevelColor(Level level) {
  switch (level) {
    case Level::kDebug: return "\x1b[35m";  // magenta
    case Level::kInfo: return "\x1b[32m";   // green
    case Level::kWarn: return "\x1b[33m";   // yellow
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic: return "\x1b[31m";  // red
    default: return "\x1b[1m";
  }
}

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kNameColor = "\x1b[36m";  // cyan
constexpr const char* kTimeColor = "\x1b[90m";  // dark grey

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
    default: return "";
  }
}

// The result borrows key and text from this object, so it must not outlive the Core that holds it.
Field Logger::OwnedField::View() const {
  switch (kind) {
    case Field::Kind::kString: return Field(key, std::string_view(str));
    case Field::Kind::kInt: return Field(key, i);
    case Field::Kind::kUint: return Field(key, u);
    case Field::Kind::kBool: return Field(key, b);
    case Field::Kind::kDouble: return Field(key, d);
    case Field::Kind::kTime: return Field(key, t);
    case Field::Kind::kJson: return Field::Json(key, str);
    case Field::Kind::kNone: break;
  }
  return Field(key, base::Error());
}

Logger::Logger(std::shared_ptr<Writer> writer, LoggerOptions options) {
  auto core = std::make_shared<Core>();
  core->writer = std::move(writer);
  core->options = options;
  core_ = std::move(core);
}

// Fields only borrow their text, so whatever the new logger keeps is copied here. The JSON form is
// rendered once, which spares later events that work; both stored forms must get the same fields
// in the same order.
Logger Logger::With(Fields fields) const {
  // A logger without a core has nowhere to write, so it stays silent and drops the fields.
  if (!core_) return *this;
  auto core = std::make_shared<Core>(*core_);
  for (const Field& f : fields) {
    // A nil error yields a kNone field, which must not leave a key behind.
    if (f.kind() == Field::Kind::kNone) continue;
    OwnedField o;
    o.key = std::string(f.key());
    o.kind = f.kind();
    o.str = std::string(f.str());
    o.i = f.int_value();
    o.u = f.uint_value();
    o.b = f.bool_value();
    o.d = f.double_value();
    o.t = f.time_value();
    core->fixed_json.push_back(',');
    base::AppendJsonString(&core->fixed_json, f.key(), false);
    core->fixed_json.push_back(':');
    AppendJsonValue(&core->fixed_json, f, Format::kJson);
    core->fixed.push_back(std::move(o));
  }
  return Logger(std::move(core));
}

Logger Logger::WithLevel(Level level) const {
  if (!core_) return *this;
  auto core = std::make_shared<Core>(*core_);
  core->options.level = level;
  return Logger(std::move(core));
}

Level Logger::level() const { return core_ ? core_->options.level : Level::kNoLevel; }

bool Logger::Enabled(Level level) const {
  if (!core_ || !core_->writer) return false;
  const auto min = static_cast<int8_t>(core_->options.level);
  // With a minimum of kWarn (2), kInfo (1) is dropped, while kError (3) and level-less events (6)
  // pass. A minimum above kPanic turns everything off, including level-less events, which the
  // second comparison alone would let through.
  return min <= static_cast<int8_t>(Level::kPanic) && static_cast<int8_t>(level) >= min;
}

void Logger::Log(Level level, std::string_view msg, Fields fields) const {
  if (!Enabled(level)) return;
  const base::Time now = ClockOf(core_->options).Now();
  const std::string line = core_->options.format == Format::kJson ? FormatJson(level, msg, fields, now)
                                                                   : FormatConsole(level, msg, fields, now);
  if (base::Error err = core_->writer->Write(line)) {
    // The event is lost; say so where an operator can see it and go on.
    const std::string note = base::Sprintf("log: could not write event: %s\n", err.Text().c_str());
    // Standard error is the last resort: a failure there has nowhere to go.
    (void)FdWriter(2).Write(note);
  }
}

// Neither the level nor the writer is consulted, so events that Log would drop are rendered too.
std::string Logger::Render(Level level, std::string_view msg, Fields fields) const {
  if (!core_) return {};
  const base::Time now = ClockOf(core_->options).Now();
  return core_->options.format == Format::kJson ? FormatJson(level, msg, fields, now)
                                                : FormatConsole(level, msg, fields, now);
}

// With the fixed field pid=1, an info event "x" at second 5 becomes
// {"lvl":"info","pid":1,"ts":5,"msg":"x"}. Core must exist; both callers check that first.
std::string Logger::FormatJson(Level level, std::string_view msg, Fields fields, base::Time now) const {
  std::string out;
  out.reserve(128 + core_->fixed_json.size() + msg.size());
  out.push_back('{');
  const std::string_view name = LevelName(level);
  if (!name.empty()) {
    out.append("\"lvl\":\"");
    out.append(name);
    out.push_back('"');
  }
  // The fixed fields are stored with a leading comma each.
  std::string_view fixed = core_->fixed_json;
  // A size of 1 means only the brace was written, so without a level the first stored comma would
  // make the JSON invalid.
  if (out.size() == 1 && !fixed.empty()) fixed.remove_prefix(1);
  out.append(fixed);
  for (const Field& f : fields) {
    if (f.kind() == Field::Kind::kNone) continue;
    if (out.size() > 1) out.push_back(',');
    base::AppendJsonString(&out, f.key(), false);
    out.push_back(':');
    AppendJsonValue(&out, f, Format::kJson);
  }
  if (out.size() > 1) out.push_back(',');
  out.append("\"ts\":");
  out.append(std::to_string(now.Unix()));
  if (!msg.empty()) {
    out.append(",\"msg\":");
    base::AppendJsonString(&out, msg, false);
  }
  out.append("}\n");
  return out;
}

std::string Logger::FormatConsole(Level level, std::string_view msg, Fields fields, base::Time now) const {
  const bool color = core_->options.color;
  std::string out;
  if (color) out.append(kTimeColor);
  out.append(ConsoleTime(now));
  if (color) out.append(kReset);
  out.append(" |");
  std::string lvl = "????";
  const std::string_view name = LevelName(level);
  if (!name.empty()) {
    lvl.clear();
    // Level names are cut to four letters to keep the column width: "error" becomes ERRO. The
    // arithmetic relies on names being lower-case ASCII.
    for (size_t i = 0; i < name.size() && i < 4; ++i) lvl.push_back(static_cast<char>(name[i] - 'a' + 'A'));
  }
  if (color) out.append(LevelColor(level));
  out.append(lvl);
  if (color) out.append(kReset);
  out.append("| ");
  out.append(msg);

  std::vector<Field> all;
  all.reserve(core_->fixed.size() + fields.size());
  // These views point into core_, which stays alive for the whole call.
  for (const auto& o : core_->fixed) all.push_back(o.View());
  for (const Field& f : fields) {
    if (f.kind() != Field::Kind::kNone) all.push_back(f);
  }
  // Sorting by key gives a predictable order; stability keeps a fixed field ahead of an event
  // field with the same key.
  std::stable_sort(all.begin(), all.end(), [](const Field& a, const Field& b) { return a.key() < b.key(); });
  for (const Field& f : all) {
    out.push_back(' ');
    if (color) out.append(kNameColor);
    out.append(f.key());
    out.push_back('=');
    if (color) out.append(kReset);
    AppendConsoleValue(&out, f);
  }
  out.push_back('\n');
  return out;
}

}  // namespace tavro::log
