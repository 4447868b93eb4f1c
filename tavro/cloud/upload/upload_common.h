// What the detection and scan-report uploads share: the walk that finds
// what is pending after a mark, what a failed send means for the pass, the
// threat traces, and the text rule that keeps every string the gateway
// gets valid UTF-8.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/cloud/agent_state.h"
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

// Entries are sent under the identity the gateway gave: before the agent is
// registered an upload would reach the gateway with the site alone, the
// mark would move, and the tenant would never see those entries. False
// (with a debug line naming `what`) while no agent UUID is stored.
bool ReadyToUpload(const AgentState& state, const log::Logger& logger, const char* what);

// The gateway's receive limit (gRPC's default): a larger message is refused
// whatever the gateway's state, so it is never sent.
inline constexpr size_t kChannelMessageLimit = 4u << 20;
// A scan report's threat list is cut to this many bytes (the counters stay
// whole), so the report fits the channel with room for the rest.
inline constexpr size_t kThreatListLimit = 1u << 20;
// An entry that stops this many passes in a row with a failure that names
// neither the gateway's absence nor the entry itself is passed over.
inline constexpr int kMaxFailedPasses = 5;

// What a failed send says.
enum class SendFailure {
  // Unavailable, deadline exceeded, cancelled, unauthenticated: the gateway
  // is away (or we are not who it wants); the entry is not at fault, and
  // the pass stops with the mark on the last accepted entry.
  kGatewayAway,
  // Invalid argument, failed precondition, out of range, resource
  // exhausted: the gateway refused the entry for what it is and will refuse
  // it again; it is passed over.
  kRefused,
  // Anything else: the pass stops, and the entry is passed over once it has
  // stopped kMaxFailedPasses passes in a row.
  kOther,
};
SendFailure ClassifySendFailure(grpc::StatusCode code);

// The entry that stopped the last passes of one upload, kept across passes
// by the upload's factory (in memory: a restart gives the entry its passes
// again). Used on the loop thread only.
class FailedEntry {
 public:
  // One more pass stopped at `id`; the passes in a row that stopped there.
  int Stopped(const std::string& id);
  // `id` went (or was passed over): it no longer counts.
  void Clear(const std::string& id);

 private:
  std::string id_;
  int passes_ = 0;
};

// What a pass does after a failed send.
enum class AfterFailure { kStopPass, kPassOver };

// Logs the failed send of entry `id` (`size` bytes) and decides: the pass
// stops, or the entry is passed over (logged at error level with its id,
// size and status) and the mark may move past it.
AfterFailure OnSendFailure(const grpc::Status& status, const std::string& id, size_t size, FailedEntry& failed,
                           const log::Logger& logger);
// An entry whose message is larger than kChannelMessageLimit: logged at
// error level with its id and size; it is passed over unsent.
void LogTooLarge(const std::string& id, size_t size, const log::Logger& logger);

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
