/*
 * Runs definition syncs on worker threads and hands their events to callers through bounded
 * channels. Sync prepares a command, then either replays the definitions already in place or lets
 * the command download, with UpdateVisitor turning the command's calls into events. The mutex
 * covers the closed flag and the worker list, so no worker can start once Close has set the flag.
 * Compact, SwitchDb and SetProxy work on the caller's thread without that mutex.
 */
#include "tavro/services/plugins/update_plugin_impl.h"

#include <utility>

namespace tavro::services {

bool UpdateVisitor::OnCompact() {
  Send({UpdateEventCompact, clock_->Now(), "", "", ""});
  return true;
}

void UpdateVisitor::OnEnd(const base::Error& err) {
  if (err) {
    Send({UpdateEventEnd, clock_->Now(), "false", err.Text(), ""});
  } else {
    Send({UpdateEventEnd, clock_->Now(), "true", "", ""});
  }
}

void UpdateVisitor::OnProgress(int percent) {
  Send({UpdateEventProgress, clock_->Now(), std::to_string(percent), "", ""});
}

void UpdateVisitor::OnStart() { Send({UpdateEventStart, clock_->Now(), "", "", ""}); }

base::Error UpdateVisitor::OnUpdates(const update::DefState& state, const std::string& path,
                                     const std::string& folder) {
  // Stamped with the definitions' own time, not the clock: a sync run at 1800000000 can report
  // definitions dated 1700000000.
  Send({UpdateEventUpdates, state.Timestamp, state.Version, path, folder});
  return base::Error();
}

void UpdateVisitor::Send(SyncEvent ev) {
  // False when the reader gave up: the event is dropped and the sync goes on.
  (void)sink_->Send(std::move(ev), ctx_);
}

UpdatePluginImpl::UpdatePluginImpl(std::unique_ptr<update::Service> upd, log::Logger logger,
                                   base::Clock* clock)
    : upd_(std::move(upd)), logger_(std::move(logger)), clock_(clock != nullptr ? clock : &base::Clock::System()) {}

UpdatePluginImpl::~UpdatePluginImpl() { Close(); }

void UpdatePluginImpl::Close() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call returns at once, even while the first is still joining.
    if (closed_) return;
    closed_ = true;
    // Joining happens outside mu_, so a Sync arriving meanwhile is refused instead of blocked.
    // Swapping a std::list keeps its nodes in place, so the Worker reference each thread holds
    // stays valid.
    workers.swap(workers_);
  }
  // A worker whose reader neither reads nor cancels would wait at its send
  // for ever; the close ends that wait. A download in progress is ended
  // too: a hung source would otherwise hold the close until the library's
  // own time limits, minutes later.
  closing_.Cancel();
  if (upd_) upd_->CancelSyncs();
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  // Only after the joins, because running commands still use the updater.
  if (upd_) upd_->Close();
}

base::Result<std::unique_ptr<update::SyncCommand>> UpdatePluginImpl::Command(const std::string& location) {
  return update::SyncCommand::New(upd_.get(), location, logger_);
}

base::Error UpdatePluginImpl::Compact(const std::string& location) {
  base::Result<std::unique_ptr<update::SyncCommand>> cmd = Command(location);
  if (!cmd.ok()) return cmd.error();
  base::Error err = (*cmd)->Compact();
  if (err) logger_.Error("failed compact", {err});
  return err;
}

base::Error UpdatePluginImpl::SetProxy(const ::services::ProxyConfiguration* proxy) {
  std::string server, auth;
  // No proxy or an empty server passes two empty strings, dropping any credentials. A password
  // without a user is ignored; "user" with an empty password gives "user:".
  if (proxy != nullptr && !proxy->server().empty()) {
    server = proxy->server();
    if (!proxy->user().empty()) auth = proxy->user() + ":" + proxy->password();
  }
  return upd_->SetProxy(server, auth);
}

base::Error UpdatePluginImpl::SwitchDb(const std::string& location, const std::string& folder) {
  base::Result<std::unique_ptr<update::SyncCommand>> cmd = Command(location);
  if (!cmd.ok()) return cmd.error();
  return (*cmd)->SwitchDb(folder);
}

void UpdatePluginImpl::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<SyncEvents> UpdatePluginImpl::Sync(const base::Context& ctx, const std::string& location,
                                                SyncType type) {
  // Held to the end of Sync, so Close cannot take the list between adding the worker and storing
  // its thread.
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::Error::New("update plugin closed");
  ReapLocked();

  // Made even when the installed definitions will only be replayed, so a bad location fails here
  // and not in the event stream.
  base::Result<std::unique_ptr<update::SyncCommand>> made = Command(location);
  if (!made.ok()) return made.error();
  // Shared because std::function needs a copyable closure, which a captured unique_ptr would
  // prevent.
  std::shared_ptr<update::SyncCommand> cmd = std::move(*made);
  auto ch = std::make_shared<base::Channel<SyncEvent>>(kSyncEventCapacity);

  // The worker's sends give up when the caller cancels or the plugin closes.
  base::Context sync_ctx = base::Context::WithCancel(ctx);
  const uint64_t close_hook = closing_.OnCancel([sync_ctx] { sync_ctx.Cancel(); });

  base::Result<update::CurrentDb> current = update::GetCurrentDb(location);
  // An error from GetCurrentDb is not returned; it just leads to a download.
  const bool in_place = type == SyncInitial && current.ok() && !current->path.empty();

  Worker& w = workers_.emplace_back();
  std::function<void()> work;
  if (in_place) {
    // The definitions the agent starts from are already installed: report
    // them as if just downloaded, stamped with their own time.
    const update::DefState state = current->state;
    const std::string path = current->path;
    // The three events equal the channel's capacity, so this replay finishes even if nobody reads.
    work = [ch, sync_ctx, state, path] {
      for (SyncEvent ev : {SyncEvent{UpdateEventStart, state.Timestamp, "", "", ""},
                           SyncEvent{UpdateEventUpdates, state.Timestamp, state.Version, path, ""},
                           SyncEvent{UpdateEventEnd, state.Timestamp, "true", "", ""}}) {
        if (!ch->Send(std::move(ev), &sync_ctx)) break;
      }
    };
  } else {
    work = [ch, sync_ctx, cmd, clock = clock_] {
      UpdateVisitor visitor(ch.get(), &sync_ctx, clock);
      cmd->Exec(&visitor);
    };
  }
  w.thread = std::thread([this, &w, ch, work = std::move(work), close_hook] {
    work();
    closing_.RemoveOnCancel(close_hook);
    // The one close of this channel: its reader's Receive ends here.
    ch->Close();
    // Set last, since ReapLocked joins under mu_ and should have little left to wait for.
    w.done.store(true);
  });
  return SyncEvents(ch);
}

base::Result<std::unique_ptr<UpdatePlugin>> NewUpdatePlugin(const update::Config& config,
                                                            const log::Service& logs,
                                                            UpdatePluginOptions options) {
  // Both loggers are resolved before the updater is created, so a missing one fails before any
  // library is loaded.
  base::Result<log::Logger> upd_logger = logs.ServiceLogger("updsvc");
  if (!upd_logger.ok()) return upd_logger.error();
  base::Result<log::Logger> logger = logs.ServiceLogger("updplugin");
  if (!logger.ok()) return logger.error();
  base::Result<std::unique_ptr<update::Service>> upd =
      update::Service::New(config, *upd_logger, std::move(options.service));
  if (!upd.ok()) return upd.error();
  return std::unique_ptr<UpdatePlugin>(new UpdatePluginImpl(std::move(*upd), std::move(*logger), options.clock));
}

}  // namespace tavro::services
