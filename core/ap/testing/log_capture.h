// A logger whose lines stay in memory, parsed back for assertions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/logger.h"
#include "core/log/writer.h"

namespace tavro::ap::testing {

// Keeps the text as written beside its parsed form, so a test can compare the exact line or look
// up single fields.
struct CapturedLine {
  std::string raw;
  nlohmann::json json;

  // An event without a level has no "lvl" key, which gives an empty string here instead of an
  // exception.
  std::string Level() const { return json.value("lvl", ""); }
  std::string Msg() const { return json.value("msg", ""); }
  bool Has(const std::string& key) const { return json.contains(key); }
  // Strings as they are, other values as JSON text; "<none>" when absent.
  std::string Get(const std::string& key) const {
    if (!json.contains(key)) return "<none>";
    const auto& v = json.at(key);
    // A string is unwrapped because dump() would add quotes; the number 1 comes back as "1".
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
};

class LogCapture {
 public:
  // The lowest level lets every levelled event through, and the default JSON format is what
  // Lines() needs for parsing.
  log::Logger Logger() const {
    log::LoggerOptions o;
    o.level = log::Level::kDebug;
    return log::Logger(writer_, o);
  }
  std::vector<CapturedLine> Lines() const {
    std::vector<CapturedLine> out;
    // parse() throws on malformed JSON, so a broken line fails the calling test.
    for (auto& l : writer_->Lines()) out.push_back({l, nlohmann::json::parse(l)});
    return out;
  }
  std::vector<CapturedLine> Find(const std::string& msg) const {
    std::vector<CapturedLine> out;
    for (auto& l : Lines()) {
      if (l.Msg() == msg) out.push_back(l);
    }
    return out;
  }
  void Clear() { writer_->Clear(); }

 private:
  std::shared_ptr<log::MemoryWriter> writer_ = std::make_shared<log::MemoryWriter>();
};

}  // namespace tavro::ap::testing
