/*
 * Turns the gateway's exclusion message into two lists, paths and file names, and swaps each for
 * the list of the cloud type that the settings manager holds. The registered factory decodes the
 * parameters and builds a work item that owns the decoded message; Execute sorts the items,
 * replaces the lists and then has the scan plugin sync. Trouble with the settings goes to the log,
 * while the outcome of the sync is what Execute returns. A context shared by the work items of one
 * table lets the table's close cut off a running path update.
 */
#include "tavro/cloud/work/exclusions_work.h"

#include <string>
#include <vector>

#include "base/context.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/settings_manager.h"

namespace tavro::cloud {
namespace {

// The log messages of one list, so that ReplaceList can serve paths and file names with the same
// steps.
struct ListTexts {
  const char* remove_failed;
  const char* set_failed;
  const char* invalid;
  const char* updated;
};

constexpr ListTexts kPathTexts = {"failed to remove existing path exclusions", "failed to set path exclusions",
                                  "invalid path from cloud", "path exclusions updated"};
constexpr ListTexts kFnameTexts = {"failed to remove existing filename exclusions",
                                   "failed to set filename exclusions", "invalid fname from cloud",
                                   "filename exclusions updated"};

const base::Error& ErrNoSettings() {
  static const base::Error err = base::Error::New("settings not available");
  return err;
}

class ApplyExclusionsWork : public Work {
 public:
  ApplyExclusionsWork(gw::Exclusions x, log::Logger logger, base::Context stop)
      : x_(std::move(x)), logger_(std::move(logger)), stop_(std::move(stop)) {}

  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices& core) override {
    std::vector<std::string> paths;
    std::vector<std::string> names;
    for (const gw::ExclusionItem& item : x_.items()) {
      // Dropping empty data here is also what makes the front() call on each path below valid.
      if (item.data().empty()) {
        logger_.Warn("skipping empty exclusion", {{"type", EnumText(gw::ExclusionItem::Type_descriptor(), item.type())}});
        continue;
      }
      // An item of another type matches neither branch and is dropped without a log line.
      if (item.type() == gw::ExclusionItem::FILEPATH) {
        logger_.Debug("adding excluded path", {{"path", item.data()}});
        paths.push_back(item.data());
      } else if (item.type() == gw::ExclusionItem::FILENAME) {
        logger_.Debug("adding excluded filename", {{"name", item.data()}});
        names.push_back(item.data());
      }
    }
    services::SettingsManager* settings = core.Settings();
    // Missing settings are logged once per list, and the sync below still runs.
    if (settings == nullptr) {
      logger_.Error(kPathTexts.set_failed, {ErrNoSettings()});
      logger_.Error(kFnameTexts.set_failed, {ErrNoSettings()});
    } else {
      const services::SecurityContext sc = services::AclLocalSecurityContext();
      const services::ExclusionType kind = services::kExclusionTypeCloud;
      ReplaceList(
          kPathTexts, paths, [&] { return settings->GetExcludedPaths(sc, kind); },
          [&](const std::vector<std::string>& v) { return settings->RemoveExcludedPaths(sc, kind, v); },
          [&](const std::vector<std::string>& v) {
            std::vector<std::string> absolute;
            for (const std::string& p : v) {
              // Relative paths are left out here, but ReplaceList compares the added count with
              // the unfiltered list. Given "a" and "/b", one path is handed on, at most 1 is
              // added, 1 != 2, and the invalid warning appears.
              if (p.front() == '/') {
                absolute.push_back(p);
              } else {
                logger_.Warn("rejected relative path exclusion", {{"path", p}});
              }
            }
            return settings->AddExcludedPaths(sc, kind, absolute, &stop_);
          });
      ReplaceList(
          kFnameTexts, names, [&] { return settings->GetExcludedFnames(sc, kind); },
          [&](const std::vector<std::string>& v) { return settings->RemoveExcludedFnames(sc, kind, v); },
          [&](const std::vector<std::string>& v) { return settings->AddExcludedFnames(sc, kind, v); });
    }
    base::Error err = core.Scan() == nullptr ? base::Error::New("scan plugin not available") : core.Scan()->SyncSettings();
    if (err) logger_.Error("failed to sync settings", {err});
    return err;
  }

 private:
  // Removes what get() returns before adding, so the new entries are not among those removed. A
  // failed removal is logged and the add still goes ahead. An empty `wanted` takes the same route,
  // which is how a list gets cleared.
  template <typename Get, typename Remove, typename Add>
  void ReplaceList(const ListTexts& t, const std::vector<std::string>& wanted, Get get, Remove remove, Add add) {
    if (base::Error err = remove(get())) logger_.Error(t.remove_failed, {err});
    services::ExclusionAddResult r = add(wanted);
    if (r.error) {
      logger_.Error(t.set_failed, {r.error});
      return;
    }
    if (static_cast<size_t>(r.added) != wanted.size()) logger_.Warn(t.invalid);
    logger_.Info(t.updated);
  }

  gw::Exclusions x_;
  log::Logger logger_;
  // Ended by the client's close: digesting the listed files must not hold
  // up the stop.
  base::Context stop_;
};

}  // namespace

void RegisterExclusionsWork(WorkTable& table) {
  // Copies of this context share one cancellation: the close hook cancels it, and work items built
  // before or after that see it through their own copy.
  const base::Context stop = base::Context::WithCancel(base::Context::Background());
  table.OnClose([stop] { stop.Cancel(); });
  table.Register(gw::UPDATE_EXCLUSIONS,
                 [stop](const gw::AgentWork* item, const log::Logger& logger) -> base::Result<std::unique_ptr<Work>> {
                   base::Result<gw::Exclusions> x =
                       DecodeParams<gw::Exclusions>(item, logger, "invalid exclusions format");
                   // Parameters that do not decode end here, before a work item exists, so the
                   // stored lists are untouched.
                   if (!x.ok()) return x.error();
                   return std::unique_ptr<Work>(new ApplyExclusionsWork(std::move(*x), logger, stop));
                 });
}

}  // namespace tavro::cloud
