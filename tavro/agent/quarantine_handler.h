// The quarantine: list entries, delete them, restore them (optionally
// excluding the restored path first), or clean a copy and put that back.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through (QuarantineActions for every update).
// Updates are independent: one failing does not stop the next, and nothing
// is rolled back. A restore never replaces a file that exists at its
// destination.
#pragma once

#include <string>

#include "tavro/agent/handler.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::agent {

#define TAVRO_QUARANTINE_OPERATIONS(UNARY, STREAM) \
  STREAM(ListQuarantine, Empty, QuarantineEntry)                               \
  UNARY(UpdateQuarantine, QuarantineUpdateRequest, QuarantineUpdateResponse)

class QuarantineHandler {
 public:
  // Entries are sent in runs of this many, each run newest first.
  static constexpr size_t kListBatch = 256;

  explicit QuarantineHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_QUARANTINE_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)
  TAVRO_HANDLER_DECLARE_ENTRY(UpdateQuarantine, QuarantineUpdateRequest)

 private:
  // Runs one update; its error is the update's reason.
  base::Error Apply(const services::SecurityContext& sc, const services::QuarantineUpdateRequest_EntryUpdate& u) const;
  // The update's own path, else where the entry was quarantined from.
  base::Result<std::string> RestorePath(const std::string& id, const std::string& path) const;
  // Adds the restore path to the user's exclusions before a RestoreIgnore.
  base::Error ExcludeStep(const services::SecurityContext& sc, const std::string& id, const std::string& path) const;
  // Copies the entry out into the private folder, cleans the copy and puts
  // it at the restore path; the entry is deleted only when this succeeded.
  base::Error DisinfectStep(const std::string& id, const std::string& path) const;

  HandlerDeps deps_;
};

}  // namespace tavro::agent
