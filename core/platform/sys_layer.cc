/*
 * Answers questions about processes by passing them to a process table and an application
 * registry, either of which the config may replace. Walk lists on the stream's own thread, while
 * the other calls query directly on the caller's. Nothing is cached here, so every Lookup takes a
 * fresh listing.
 */
#include "core/platform/sys_layer.h"

namespace tavro::platform {
namespace {

// The registry's texts are taken only when ASCII can represent them.
std::string AsciiOrEmpty(const std::optional<std::string>& s) {
  if (!s) return "";
  for (unsigned char c : *s) {
    // One such byte drops the whole text, not just the character. The unsigned type matters, as a
    // signed char is never above 0x7F.
    if (c > 0x7F) return "";
  }
  return *s;
}

}  // namespace

SysLayer::SysLayer(SysConfig config)
    : logger_(std::move(config.logger)),
      processes_(config.processes ? std::move(config.processes) : std::make_shared<compat::ProcFsTable>()),
      applications_(config.applications ? std::move(config.applications)
                                        : std::make_shared<compat::NoRunningApplications>()) {}

std::unique_ptr<SysLayer> NewSysLayer(SysConfig config) { return std::make_unique<SysLayer>(std::move(config)); }

base::Result<std::unique_ptr<ProcessStream>> SysLayer::Walk(const base::Context& ctx) {
  // The lambda holds its own copies of the table pointer and the logger instead of this, so a
  // stream may outlive the SysLayer that made it.
  return std::make_unique<ProcessStream>(
      ctx, [processes = processes_, logger = logger_](const base::Context& c, ProcessStream::Sink& out) {
        auto list = processes->List();
        if (!list.ok()) {
          logger.Error("walk failed", {{"error", list.error()}});
          return;
        }
        for (auto& p : *list) {
          if (c.Cancelled()) return;
          if (!out.Send(std::move(p))) return;
        }
      });
}

base::Result<std::optional<Process>> SysLayer::Lookup(int pid) {
  auto list = processes_->List();
  if (!list.ok()) return list.error();
  for (auto& p : *list) {
    // Moving out of the list is fine because it is a local copy about to be discarded.
    if (p.pid == pid) return std::optional<Process>(std::move(p));
  }
  return std::optional<Process>();
}

std::pair<std::string, bool> SysLayer::PidPath(int pid) {
  auto path = processes_->ExecutablePath(pid);
  if (!path) return {"", false};
  return {*path, true};
}

std::pair<std::string, bool> SysLayer::ProcName(int pid) {
  auto name = processes_->Name(pid);
  if (!name) return {"", false};
  return {*name, true};
}

AppInfo SysLayer::PidAppInfo(int pid) {
  auto app = applications_->ForPid(pid);
  if (!app) return {"", "", true};
  return {AsciiOrEmpty(app->localized_name), AsciiOrEmpty(app->bundle_identifier), true};
}

}  // namespace tavro::platform
