/*
 * Works out which history entries an upload still has to send and what a failed send does to the
 * rest of the pass. PendingIds turns a newest-first listing into a queue in sending order. When a
 * send fails, OnSendFailure sorts the status into a kind and, for the unclear kind, counts the
 * stop in a FailedEntry that the caller keeps between passes. TextSanitizer works apart from this,
 * on the text put into the messages.
 */
#include "tavro/cloud/upload/upload_common.h"

#include <algorithm>

#include "base/strings.h"
#include "tavro/cloud/gateway_client.h"
#include "tavro/services/schema/errors.h"

namespace tavro::cloud::upload {
namespace {

std::string Hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index. Byte 0x2f gives
  // "2" then "f".
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> PendingIds(const IdLister& list, const std::string& mark) {
  std::vector<std::string> ids;
  base::Error err = list([&](const std::string& id) {
    // Returning true ends the walk, and the mark itself is left out because it has been dealt with
    // already. For c, b, a with mark b, the result is c alone.
    if (id == mark) return true;
    ids.push_back(id);
    return false;
  });
  // EOE is what a listing returns when the visitor stopped it, so here it means the mark was
  // found.
  if (err && !err.Is(services::EOE())) return err;
  // Oldest first lets the mark advance entry by entry: if the pass stops midway, what lies after
  // the mark is exactly what is still unsent.
  std::reverse(ids.begin(), ids.end());
  return ids;
}

bool ReadyToUpload(const AgentState& state, const log::Logger& logger, const char* what) {
  if (state.Managed() == ManagedStatus::kRegistered) return true;
  logger.Debug(std::string(what) + " waits for registration");
  return false;
}

SendFailure ClassifySendFailure(grpc::StatusCode code) {
  switch (code) {
    case grpc::UNAVAILABLE:
    case grpc::DEADLINE_EXCEEDED:
    case grpc::CANCELLED:
    case grpc::UNAUTHENTICATED:
      return SendFailure::kGatewayAway;
    case grpc::INVALID_ARGUMENT:
    case grpc::FAILED_PRECONDITION:
    case grpc::OUT_OF_RANGE:
    case grpc::RESOURCE_EXHAUSTED:
      return SendFailure::kRefused;
    default:
      return SendFailure::kOther;
  }
}

// Remembers one id at a time, so another id restarts the count: stops at a, a, b, a return 1, 2,
// 1, 1.
int FailedEntry::Stopped(const std::string& id) {
  if (id != id_) {
    id_ = id;
    passes_ = 0;
  }
  return ++passes_;
}

void FailedEntry::Clear(const std::string& id) {
  if (id != id_) return;
  id_.clear();
  passes_ = 0;
}

AfterFailure OnSendFailure(const grpc::Status& status, const std::string& id, size_t size, FailedEntry& failed,
                           const log::Logger& logger) {
  const base::Error err = StatusError(status);
  logger.Error("failed to send event", {err, {"id", id}});
  const SendFailure kind = ClassifySendFailure(status.error_code());
  int passes = 0;
  // Only the unclear kind touches the count. An absent gateway neither adds to it nor resets it,
  // so an INTERNAL failure, an UNAVAILABLE one and another INTERNAL one for the same id make 2.
  // The fifth such stop passes the entry over.
  if (kind == SendFailure::kOther) passes = failed.Stopped(id);
  if (kind == SendFailure::kRefused || (kind == SendFailure::kOther && passes >= kMaxFailedPasses)) {
    failed.Clear(id);
    logger.Error("upload passed over: the gateway will not take it",
                 {err, {"id", id}, {"size", static_cast<int64_t>(size)},
                  {"status", static_cast<int64_t>(status.error_code())}, {"passes", static_cast<int64_t>(passes)}});
    return AfterFailure::kPassOver;
  }
  return AfterFailure::kStopPass;
}

void LogTooLarge(const std::string& id, size_t size, const log::Logger& logger) {
  logger.Error("upload passed over: larger than the channel limit",
               {{"id", id}, {"size", static_cast<int64_t>(size)}, {"limit", static_cast<int64_t>(kChannelMessageLimit)}});
}

std::string TextSanitizer::Text(std::string_view field, const std::string& raw) {
  if (base::ValidUtf8(raw)) return raw;
  // Counts texts, not bad bytes: a string with three invalid sequences adds one.
  ++replaced_;
  logger_.Warn("text is not UTF-8, sent with replacement characters",
               {{"id", id_}, {"field", field}, {"raw_hex", Hex(raw)}});
  return base::ToValidUtf8(raw);
}

}  // namespace tavro::cloud::upload
