// An ApLog that keeps every line for tests, with the fixed fields of the
// logger it was written through first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ap/ap_log.h"

namespace tavro::ap::testing {

struct LogLine {
  LogLevel level;
  std::string msg;
  std::vector<LogField> fields;  // fixed fields, then the line's own

  // The text of field `key` (strings, numbers, bools, error texts); the
  // last one when the key repeats; "<none>" when absent.
  std::string Get(const std::string& key) const;
  // All values of `key` in order, as text.
  std::vector<std::string> All(const std::string& key) const;
};

class RecordingLog : public ApLog {
 public:
  RecordingLog() : lines_(std::make_shared<Store>()) {}

  void Write(LogLevel level, std::string_view msg, const std::vector<LogField>& fields) override {
    LogLine line{level, std::string(msg), fixed_};
    line.fields.insert(line.fields.end(), fields.begin(), fields.end());
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->v.push_back(std::move(line));
  }
  ApLogPtr With(std::vector<LogField> fields) override {
    auto child = std::shared_ptr<RecordingLog>(new RecordingLog(lines_, fixed_));
    child->fixed_.insert(child->fixed_.end(), fields.begin(), fields.end());
    return child;
  }

  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->v;
  }
  // Lines with message `msg`.
  std::vector<LogLine> Find(const std::string& msg) const {
    std::vector<LogLine> out;
    for (auto& l : Lines()) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->v.clear();
  }

 private:
  struct Store {
    mutable std::mutex mu;
    std::vector<LogLine> v;
  };
  RecordingLog(std::shared_ptr<Store> lines, std::vector<LogField> fixed)
      : lines_(std::move(lines)), fixed_(std::move(fixed)) {}
  std::shared_ptr<Store> lines_;
  std::vector<LogField> fixed_;
};

inline std::string ValueText(const LogValue& v) {
  struct V {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const base::Error& e) const { return e.Text(); }
    std::string operator()(const LogObject& o) const {
      std::string out = "{";
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out += ",";
        out += o[i].first + ":";
        if (auto* b = std::get_if<bool>(&o[i].second)) {
          out += *b ? "true" : "false";
        } else {
          out += std::get<std::string>(o[i].second);
        }
      }
      return out + "}";
    }
  };
  return std::visit(V{}, v);
}

inline std::string LogLine::Get(const std::string& key) const {
  std::string out = "<none>";
  for (const auto& f : fields) {
    if (f.key == key) out = ValueText(f.value);
  }
  return out;
}

inline std::vector<std::string> LogLine::All(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (f.key == key) out.push_back(ValueText(f.value));
  }
  return out;
}

}  // namespace tavro::ap::testing
