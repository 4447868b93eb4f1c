// What the detection and scan-report uploads share: the walk that finds
// what is pending after a mark, the threat traces, and the text rule that
// keeps every string the gateway gets valid UTF-8.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/cloud/gateway.h"
#include "tavro/services/history/scan_history.h"

namespace tavro::cloud::upload {

// Metadata keys copied into the traces, in this order.
inline constexpr const char* kFileTraceMetaKeys[] = {"ext", "md5", "sha256", "type"};
inline constexpr const char* kProcessTraceMetaKeys[] = {"pid", "pid_path"};

// Lists a history's ids newest first (services.ApHistory.Ids and
// services.ScanHistory.Ids list them so).
using IdLister = std::function<base::Error(const services::HistoryIdVisitor& visit)>;

// The ids listed before `mark`, oldest first. A walk that never meets the
// mark (first pass, or the marked entry was pruned) gives every id. An
// error of the listing other than the end-of-walk value is returned.
base::Result<std::vector<std::string>> PendingIds(const IdLister& list, const std::string& mark);

// Protobuf strings must be UTF-8: a gateway rejects a message that is not,
// and the entry would then hold its mark back for good. Each text goes
// through Text(); invalid sequences are sent as U+FFFD and the raw bytes
// are logged (hex) against the entry's id.
class TextSanitizer {
 public:
  TextSanitizer(const log::Logger& logger, std::string id) : logger_(logger), id_(std::move(id)) {}
  std::string Text(std::string_view field, const std::string& raw);
  // Copies every pair of `from` into `to` through Text().
  template <typename M>
  void CopyMap(std::string_view field, const M& from, google::protobuf::Map<std::string, std::string>* to) {
    for (const auto& [k, v] : from) (*to)[Text(field, k)] = Text(field, v);
  }
  int replaced() const { return replaced_; }

 private:
  const log::Logger& logger_;
  std::string id_;
  int replaced_ = 0;
};

// "path" (or "application") first, always present, then each of `keys`
// found in `meta`, also with an empty value.
template <typename M, size_t N>
gw::ThreatTrace MakeTrace(gw::TraceType type, const char* first_key, const std::string& first_value,
                          const char* const (&keys)[N], const M& meta, TextSanitizer& text) {
  gw::ThreatTrace t;
  t.set_tracetype(type);
  (*t.mutable_attributes())[first_key] = text.Text(first_key, first_value);
  for (const char* k : keys) {
    auto it = meta.find(k);
    if (it != meta.end()) (*t.mutable_attributes())[k] = text.Text(k, it->second);
  }
  return t;
}

// The value of "rem_qid", "" when absent.
template <typename M>
std::string QuarantineId(const M& meta) {
  auto it = meta.find("rem_qid");
  return it == meta.end() ? std::string() : std::string(it->second);
}

}  // namespace tavro::cloud::upload
