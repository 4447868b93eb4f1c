/*
 * Runs one definitions update between two sibling folders, one current and one that receives the
 * download. New loads the saved state, Exec hands both paths to the service and turns its numeric
 * callbacks into visitor calls, and SwitchDb then records the filled folder as current. Compact
 * deletes whichever folder the loaded state calls next, so its target depends on whether the
 * switch came first. GetCurrentDb answers from disk without a command.
 */
#include "core/update/sync_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"

namespace tavro::update {
namespace {

// Out-of-range text counts as unparsable: "2147483648" gives nullopt instead of wrapping to a
// negative number.
std::optional<int32_t> DecimalInt32(const std::string& text) {
  std::optional<int64_t> v = base::ParseInt(text);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

}  // namespace

base::Result<std::unique_ptr<SyncCommand>> SyncCommand::New(Service* svc, const std::string& location,
                                                             log::Logger logger) {
  if (svc == nullptr || location.empty()) return base::Error::New("invalid parameters");
  base::Result<SyncState> state = LoadSyncState(location);
  if (!state.ok()) return state.error();
  // make_unique cannot reach the private constructor.
  std::unique_ptr<SyncCommand> cmd(new SyncCommand());
  cmd->svc_ = svc;
  cmd->state_ = std::move(state.value());
  cmd->location_ = location;
  cmd->logger_ = std::move(logger);
  return cmd;
}

int32_t SyncCommand::Progress::operator()(int32_t code, const std::string& text) {
  switch (code) {
    case QXUPD_CB_DOWNLOADING:
      logger_.Debug("downloading", {{"path", text}});
      return 0;
    case QXUPD_CB_PROGRESS: {
      // The text only has to be a number; its value is unused. The percentage comes from the
      // counts stored by earlier calls.
      if (!DecimalInt32(text)) return 0;
      const int32_t total = total_.load();
      // Nothing is known before the total arrives.
      if (total <= 0) return 0;
      const float percent = static_cast<float>(current_.load()) / static_cast<float>(total) * 100.0f;
      // Converting a float outside int32_t's range is undefined, and current 2147483647 of total 1
      // gives about 2.1e11.
      if (!(percent > -2147483648.0f && percent < 2147483648.0f)) return 0;
      const auto p = static_cast<int32_t>(percent);
      // last_ starts at 0, so an initial 0 percent is not reported.
      if (p != last_.load()) {
        last_.store(p);
        visitor_->OnProgress(p);
      }
      return 0;
    }
    case QXUPD_CB_TOTAL:
      if (auto v = DecimalInt32(text)) total_.store(*v);
      return 0;
    case QXUPD_CB_CURRENT:
      if (auto v = DecimalInt32(text)) current_.store(*v);
      return 0;
    case QXUPD_CB_RETRY_CONNECT:
    case QXUPD_CB_RETRY_VERIFY: {
      int32_t seen = retries_.load();
      // Both retry reasons draw on one budget of two. A failed exchange reloads seen, so racing
      // threads cannot push the count past 2.
      while (seen < 2) {
        if (retries_.compare_exchange_weak(seen, seen + 1)) {
          logger_.Debug("retrying", {{"reason", code}});
          return 1;
        }
      }
      logger_.Debug("maximum retry exceeded, aborting", {{"reason", code}});
      return -1;
    }
    case QXUPD_CB_INSTALL_REQUIRED:
      logger_.Debug("install", {{"count", text}});
      return 0;
    default:
      return 0;
  }
}

void SyncCommand::Exec(SyncVisitor* visitor) {
  log::Logger logger = logger_.With({{"cmd", "exec"}});
  const std::string next_path = base::path::Join(location_, state_.next);
  const std::string current_path = base::path::Join(location_, state_.current);
  logger_.Info("checking for updates");
  visitor->OnStart();

  // The callback shares ownership, so the counters live as long as any copy of it; the visitor is
  // a plain pointer and must outlive those calls. A new object per Exec restarts the retry budget.
  auto progress = std::make_shared<Progress>(visitor, logger_);
  base::Result<bool> installed = svc_->Sync(
      next_path, current_path, [progress](int32_t code, const std::string& text) { return (*progress)(code, text); });
  if (!installed.ok()) {
    logger.Error("sync", {installed.error()});
    visitor->OnEnd(installed.error());
    return;
  }
  if (*installed) {
    logger.Info("updates downloaded");
    base::Result<DefState> def = LoadDefState(next_path);
    // A load failure or a visitor's refusal is only logged; OnEnd below still reports no error.
    if (!def.ok()) {
      logger.Error("loading def state", {def.error()});
    } else if (base::Error err = visitor->OnUpdates(*def, next_path, state_.next)) {
      logger.Error("switching db", {err});
    }
  } else {
    logger.Info("no updates downloaded");
  }
  visitor->OnEnd(base::Error());
}

base::Error SyncCommand::SwitchDb(const std::string& folder) {
  // Checked before the join, so "../dba" cannot lead outside the location.
  if (folder != kFolderA && folder != kFolderB) return base::Errorf("unknown def folder: %s", folder.c_str());
  base::Result<DefState> def = LoadDefState(base::path::Join(location_, folder));
  if (!def.ok()) return def.error();
  state_.def = *def;
  state_.def_error = base::Error();
  state_.current = folder;
  state_.next = folder == kFolderA ? kFolderB : kFolderA;
  base::Error err = FlushSyncState(location_, state_);
  if (err && base::HasPrefix(err.Text(), "close ")) {
    logger_.Error("failed close sync file after flush state", {err});
  }
  return err;
}

base::Error SyncCommand::Compact() {
  const std::string next_path = base::path::Join(location_, state_.next);
  logger_.Debug("compacting", {{"path", next_path}});
  std::error_code ec;
  // A folder that is already gone leaves ec clear, so repeating the call succeeds.
  std::filesystem::remove_all(next_path, ec);
  if (ec) return base::FsError("remove", next_path, ec.value());
  return base::Error();
}

base::Result<CurrentDb> GetCurrentDb(const std::string& location) {
  base::Result<SyncState> state = LoadSyncState(location);
  if (!state.ok()) return state.error();
  if (state->def_error) return state->def_error;
  const std::string path = base::path::Join(location, state->current);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Normal for a fresh location: without .sync no folder has been read, so def_error is still
    // empty.
    if (errno == ENOENT) return CurrentDb{state->def, ""};
    return base::FsError("stat", path, errno);
  }
  return CurrentDb{state->def, path};
}

}  // namespace tavro::update
