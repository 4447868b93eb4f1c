/*
 * Carries a gateway policy into the agent in two stages that share one InternalPolicy.
 * DefaultPolicy fills it from the current runtime and settings, MapPolicy overwrites what the
 * policy supplies, and ApplyPolicy pushes the result to the local services and then to the agent
 * state. Mapping touches no service, so bad numbers are clamped or ignored before anything
 * changes. Feature switches only alter entries already in the list, so the snapshot has to come
 * first, and the scan options have to be mapped before the schedules that use their jitter.
 */
#include "tavro/cloud/policy.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "base/duration.h"
#include "tavro/cloud/map_model.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/settings_manager.h"

namespace tavro::cloud {
namespace {

using std::chrono::minutes;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// A day count from the gateway, saturated at kMaxPolicyDays with a note.
int32_t ClampDays(int32_t days, const char* field, const log::Logger& logger) {
  // Only the upper bound is enforced here: zero and negative counts pass through, so callers ask
  // KeepsInUse first. 4000 becomes 3650.
  if (days <= kMaxPolicyDays) return days;
  logger.Warn("policy value exceeds max, clamped", {{"field", field}, {"value", days}, {"max", kMaxPolicyDays}});
  return kMaxPolicyDays;
}

// The rule of base/duration.h for a policy's durations: zero or negative
// keeps the value in use, with the warning the loop gives. True when kept.
bool KeepsInUse(int32_t value, const char* field, const log::Logger& logger) {
  // Only the sign of the value decides, so day counts can be passed as minutes too. On true the
  // caller must leave its field untouched.
  if (base::ChooseDuration(minutes(value), minutes(0)).kept) {
    logger.Warn(base::kNotPositiveKept, {{"interval", field}, {"configured", value}});
    return true;
  }
  return false;
}

void MapRuntimeAndLag(const gw::GeneralOptions& o, InternalPolicy* p, const log::Logger& logger) {
  int32_t hb = o.heartbeatinterval();
  if (!KeepsInUse(hb, "heartbeatInterval", logger)) {
    // A positive value below the minimum is raised without a log line, so 1 becomes 2; only the
    // upper clamp below warns.
    if (hb < kMinHeartbeatMinutes) {
      hb = kMinHeartbeatMinutes;
    } else if (hb > kMaxHeartbeatMinutes) {
      logger.Warn("policy value exceeds max, clamped",
                  {{"field", "heartbeatInterval"}, {"value", hb}, {"max", kMaxHeartbeatMinutes}});
      hb = kMaxHeartbeatMinutes;
    }
    p->runtime.heartbeat = minutes(hb);
  }
  // A boolean has no invalid value to fall back from, so it is taken over even when the heartbeat
  // was kept.
  p->runtime.power_save = o.laptoppowersavemode();
  // Kept, the lag stays 0, which leaves the stored lag as it is.
  if (!KeepsInUse(o.outdateddefinitioninterval(), "outdatedDefinitionInterval", logger)) {
    // Clamping comes before the conversion to nanoseconds: 3650 days are about 3.2e17 ns and fit
    // in 64 bits, while INT32_MAX days would overflow them.
    p->max_def_lag = Days(ClampDays(o.outdateddefinitioninterval(), "outdatedDefinitionInterval", logger));
  }
}

services::GeneralOptions::AppIcon IconOr(int icon, services::GeneralOptions::AppIcon current) {
  switch (icon) {
    case gw::UIOptions::NONE: return services::GeneralOptions::None;
    case gw::UIOptions::DEFAULT: return services::GeneralOptions::Default;
    case gw::UIOptions::BW: return services::GeneralOptions::BW;
    // An icon number this code does not know leaves the user's icon as it is.
    default: return current;
  }
}

// The pointer refers into p->features, so it is valid only until that vector grows. Null means the
// list has no such feature, and callers then skip the change instead of adding an entry.
services::FeatureState* FirstFeature(InternalPolicy* p, services::FeatureType type) {
  for (services::FeatureState& f : p->features) {
    if (f.feature() == type) return &f;
  }
  return nullptr;
}

const char* DefaultScanName(int type) {
  switch (type) {
    case gw::QUICK: return "Quick Scan";
    case gw::FULL: return "Full Scan";
    // Unknown types are called custom here and also mapped to Custom by
    // ScanTypeToServicesScanType, so name and type agree.
    default: return "Custom Scan";
  }
}

std::string ScanTypeName(services::ScanType type) { return services::EnumText(type); }

}  // namespace

int64_t DrawJitter(int64_t bound) {
  // A bound of 0 would give the distribution the range 0 to -1, which is undefined. Both its ends
  // are inclusive, hence bound - 1 below.
  if (bound <= 0) return 0;
  std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen);
}

InternalPolicy DefaultPolicy(const RuntimeConfig& runtime, services::CoreServices& core) {
  InternalPolicy p;
  p.runtime = runtime;
  // Without a settings manager the option messages stay at their defaults and the feature list
  // stays empty, so later feature switches find nothing to change.
  if (services::SettingsManager* s = core.Settings()) {
    p.gen_opts = s->GetGeneralOptions();
    p.scan_opts = s->GetScheduledScansOptions();
    p.ap_opts = s->GetApOptions();
    // The result is held in a named local so that the list the loop walks stays alive even if it
    // is returned by value.
    const services::Features features = s->GetFeatures();
    for (const services::FeatureStatus& st : features.status()) {
      services::FeatureState f;
      f.set_feature(st.feature());
      f.set_active(st.active());
      p.features.push_back(f);
    }
  }
  return p;
}

void MapPermissions(const gw::Policy& policy, InternalPolicy* p) {
  // Entries are appended in the policy's order, duplicates included, and what p already holds is
  // not cleared. Mapping the same policy twice onto one InternalPolicy would list its permissions
  // twice.
  for (int perm : policy.perms()) {
    // Same names, same numbers on both sides; a number neither names is
    // left out.
    if (gw::Permission_IsValid(perm) && services::Permission_IsValid(perm)) {
      p->permissions.push_back(static_cast<services::Permission>(perm));
    }
  }
}

void MapGeneralOptions(const gw::GeneralOptions& o, InternalPolicy* p, const log::Logger& logger) {
  MapRuntimeAndLag(o, p, logger);
  services::GeneralOptions& g = p->gen_opts;
  // With automatic deletion off, the policy's own lifetime is not looked at, so a bad one causes
  // no warning. A lifetime of 30 gives 365 with the flag off and 30 with it on; 0 with the flag on
  // keeps the local value.
  if (!o.autodeletequarantine()) {
    g.set_quarantinettl(kKeepForeverDays);
  } else if (!KeepsInUse(o.quarantinettl(), "quarantineTtl", logger)) {
    g.set_quarantinettl(ClampDays(o.quarantinettl(), "quarantineTtl", logger));
  }
  if (!o.autodeletescanhistory()) {
    g.set_scanreportttl(kKeepForeverDays);
  } else if (!KeepsInUse(o.scanreportttl(), "scanReportTtl", logger)) {
    g.set_scanreportttl(ClampDays(o.scanreportttl(), "scanReportTtl", logger));
  }
  // The supervisor saturates the interval before it schedules with it.
  if (!KeepsInUse(o.definitionupdateinterval(), "definitionUpdateInterval", logger)) {
    g.set_definitionupdate(o.definitionupdateinterval());
  }
  // The flag lives in the feature list rather than in the general options, and reaches the agent
  // through ToggleFeature.
  if (services::FeatureState* f = FirstFeature(p, services::DefUpdate)) f->set_active(o.autoupdatedefintions());
  g.set_reportusage(o.reportusage());
  // Everything but INSTALL, OFF and unknown numbers included, becomes Notify, even where the local
  // setting was Install.
  g.set_updates(o.appupdate() == gw::GeneralOptions::INSTALL ? services::GeneralOptions::Install
                                                             : services::GeneralOptions::Notify);
  if (o.has_uioptions()) g.set_icon(IconOr(o.uioptions().icon(), g.icon()));
  if (o.has_proxy()) {
    services::ProxyConfiguration* px = g.mutable_proxy();
    // Clearing first drops any other field of the local proxy, so nothing of the old configuration
    // mixes with the policy's.
    px->Clear();
    px->set_server(o.proxy().server());
    px->set_user(o.proxy().user());
    px->set_password(o.proxy().password());
  } else {
    // Unlike missing UI options, a missing proxy is an instruction: the local proxy is removed.
    g.clear_proxy();
  }
}

void MapScanSettings(const gw::ScanSetting& s, InternalPolicy* p, const log::Logger& logger, const JitterDraw& draw) {
  // Returning here leaves runtime.scan_jitter alone, and MapScheduledScans then shifts by the
  // value already in use.
  if (!s.has_options()) return;
  const gw::ScheduledScanOptions& o = s.options();
  int64_t jitter = o.scanstartjitter();
  if (jitter < 0) {
    logger.Warn("jitter exceeds min size, using 0", {{"jitter", jitter}});
    jitter = 0;
  } else if (jitter >= kMaxScanJitterMinutes) {
    logger.Warn("jitter exceeds max size, using 60", {{"jitter", jitter}});
    jitter = kMaxScanJitterMinutes;
  }
  int64_t shift = 0;
  // The draw can be supplied by the caller, so its result is forced into range: a jitter of 30
  // allows 0 to 29. Zero must skip this, since clamp with an upper bound of -1 is undefined.
  if (jitter > 0) shift = std::clamp<int64_t>(draw(jitter), 0, jitter - 1);
  // One draw serves all schedules of the policy, so they move together and keep their distance
  // unless an hour is turned back at midnight.
  p->runtime.scan_jitter = minutes(shift);

  services::ScheduledScansOptions& so = p->scan_opts;
  so.set_runcatchup(o.runcatchup());
  so.set_runonbattery(o.runonbattery());
  so.set_primaryaction(ThreatActionToScanAction(o.primaryaction()));
  so.set_secondaryaction(ThreatActionToScanAction(o.secondaryaction()));
  // One gateway choice sets two local flags. They are written as a pair so that no stale flag
  // survives, and an unknown number leaves both as they were.
  switch (o.notifications()) {
    case gw::ScheduledScanOptions::ALWAYS:
      so.set_showresultsalways(true);
      so.set_notifyoff(false);
      break;
    case gw::ScheduledScanOptions::NEVER:
      so.set_showresultsalways(false);
      so.set_notifyoff(true);
      break;
    case gw::ScheduledScanOptions::THREAT_FOUND:
      so.set_showresultsalways(false);
      so.set_notifyoff(false);
      break;
    default:
      break;
  }
}

ShiftedTime ShiftSchedule(int32_t hour, int32_t minute, int64_t shift_minutes) {
  // Whole hours are split off first, so for a minute up to 59 the sum is at most 118 and one carry
  // is enough. 9:00 plus 75 gives minute 15 and an hour shift of 1, so 10:15.
  int64_t m = int64_t{minute} + shift_minutes % 60;
  int64_t carry = 0;
  if (m >= 60) {
    m -= 60;
    carry = 1;
  }
  const int64_t h_shift = shift_minutes / 60 + carry;
  int64_t h = int64_t{hour} + h_shift;
  // Only the hour turns back; the minute keeps its shifted value. 23:50 plus 15 gives minute 5
  // with a carry, hour 24 is out of range, and 23 - 1 makes it 22:05.
  if (h >= 24) h = int64_t{hour} - h_shift;
  return ShiftedTime{static_cast<int32_t>(h), static_cast<int32_t>(m)};
}

void MapScheduledScans(const gw::ScanSetting& s, InternalPolicy* p, const log::Logger& logger) {
  const int64_t shift = std::chrono::duration_cast<minutes>(p->runtime.scan_jitter).count();
  for (const gw::ScanSchedule& e : s.schedules()) {
    // The name is part of the scan's id, so an unnamed entry needs one derived from its type.
    const std::string name = e.name().empty() ? DefaultScanName(e.scantype()) : e.name();
    const services::ScanType type = ScanTypeToServicesScanType(e.scantype());
    // Without a time or options the entry cannot be made into a scan;
    // guessing either would run scans the administrator never set up.
    if (!e.has_schedule() || !e.has_opts()) {
      logger.Warn("skipping scheduled scan without schedule or options",
                  {{"name", name}, {"type", ScanTypeName(type)}});
      continue;
    }
    services::ScheduledScan scan;
    scan.mutable_id()->set_type(type);
    scan.mutable_id()->set_name(name);
    services::ScheduledScan::Schedule* sch = scan.mutable_schedule();
    // The days are copied unchanged, which is right only because ShiftSchedule does not move a
    // time into the next day.
    for (const std::string& d : e.schedule().day()) sch->add_day(d);
    const ShiftedTime t = ShiftSchedule(e.schedule().hour(), e.schedule().minute(), shift);
    sch->set_hour(t.hour);
    sch->set_minute(t.minute);
    scan.mutable_opts()->set_triggerfull(e.opts().triggerfull());
    scan.mutable_opts()->set_scanarchives(e.opts().scanarchives());
    scan.mutable_opts()->set_scanemails(e.opts().scanemails());
    scan.set_enabled(e.enabled());
    p->scans.push_back(std::move(scan));
  }
}

void MapApSettings(const gw::APSetting& s, InternalPolicy* p) {
  // The switch goes to the feature list, the remaining settings to the options; both are applied
  // separately later.
  if (services::FeatureState* f = FirstFeature(p, services::ActiveProtection)) {
    f->set_active(s.enableactiveprotection());
  }
  p->ap_opts.set_notifyon(s.notifyuser());
  p->ap_opts.set_primaryaction(ThreatActionToScanAction(s.primaryaction()));
  p->ap_opts.set_secondaryaction(ThreatActionToScanAction(s.secondaryaction()));
}

void MapPolicy(const gw::Policy& policy, InternalPolicy* p, const log::Logger& logger, const JitterDraw& draw) {
  // The identity is taken over unconditionally, while each section below is mapped only if the
  // policy carries it.
  p->runtime.policy_uuid = policy.policyuuid();
  p->runtime.policy_name = policy.name();
  // After DefaultPolicy an empty list means no permissions at all, and ApplySteps then removes the
  // user's scans and unloads the local exclusions.
  if (!policy.perms().empty()) MapPermissions(policy, p);
  if (policy.has_generaloptions()) MapGeneralOptions(policy.generaloptions(), p, logger);
  if (policy.has_scansetting()) {
    // This has to run first: it stores the shift that MapScheduledScans reads from p->runtime.
    MapScanSettings(policy.scansetting(), p, logger, draw);
    MapScheduledScans(policy.scansetting(), p, logger);
  }
  if (policy.has_apsetting()) MapApSettings(policy.apsetting(), p);
}

namespace {

const base::Error& ErrNoLocalService() {
  static const base::Error err = base::Error::New("local service not available");
  return err;
}

bool Holds(const std::vector<services::Permission>& perms, services::Permission wanted) {
  return std::find(perms.begin(), perms.end(), wanted) != perms.end();
}

void ApplySteps(const InternalPolicy& p, AgentState& state, services::CoreServices& core,
                const log::Logger& logger) {
  const services::RequestContext local = services::RequestContext::Local();
  services::TavroAgentServer* agent = core.Agent();
  services::SettingsManager* settings = core.Settings();
  services::Empty empty;

  // Callers without a certificate of their own get exactly the policy's
  // permissions.
  if (core.Acl() != nullptr) {
    core.Acl()->SetPermissions(services::RequestContext(), p.permissions);
  } else {
    logger.Error("failed to set permissions", {ErrNoLocalService()});
  }

  // The operation is passed as a lambda so that `agent` is not dereferenced when it is null; the
  // step then fails with the shared error and is logged like any other failure.
  auto call = [&](auto&& op) -> base::Error { return agent == nullptr ? ErrNoLocalService() : op(); };

  if (base::Error err = call([&] { return agent->SetGeneralOptions(local, p.gen_opts, &empty); })) {
    logger.Error("failed to apply general options", {err});
  }
  // Zero marks a lag the policy did not set or whose value was rejected, so the stored one is not
  // overwritten.
  if (p.max_def_lag > std::chrono::nanoseconds::zero()) {
    base::Error err = settings == nullptr ? ErrNoLocalService() : settings->SetMaxDefLag(p.max_def_lag);
    if (err) logger.Error("failed to set max def lag", {err});
  }
  if (base::Error err = call([&] { return agent->SetScheduledScansOptions(local, p.scan_opts, &empty); })) {
    logger.Error("failed to apply scheduled scan options", {err});
  }

  const bool keep_user_scans = Holds(p.permissions, services::ScheduleScanManage);
  const bool user_exclusions = Holds(p.permissions, services::ExclusionActions);

  // Without the right to manage scans, the existing ones go before the policy's are added. In the
  // other order this pass would remove the new scans as well. With the right, the policy's scans
  // are added beside them.
  if (!keep_user_scans) {
    services::CollectingStream<services::TavroAgent_ListScheduledScansServer> list(local);
    if (base::Error err = call([&] { return agent->ListScheduledScans(empty, list); })) {
      logger.Error("failed to list scheduled scans", {err});
    } else {
      for (const services::ScheduledScan& s : list.Messages()) {
        // The direct use of `agent` relies on the listing having succeeded, which it cannot do
        // when `agent` is null. A scan that cannot be removed does not stop the others.
        if (base::Error err2 = agent->RemoveScheduledScan(local, s.id(), &empty)) {
          logger.Error("failed to remove scheduled scan",
                       {err2, {"type", ScanTypeName(s.id().type())}, {"name", s.id().name()}});
        }
      }
    }
  }
  for (const services::ScheduledScan& s : p.scans) {
    if (base::Error err = call([&] { return agent->ScheduleScan(local, s, &empty); })) {
      logger.Error("failed to schedule scan", {err, {"name", s.id().name()}, {"type", ScanTypeName(s.id().type())}});
    }
  }
  if (base::Error err = call([&] { return agent->SetApOptions(local, p.ap_opts, &empty); })) {
    logger.Error("failed to apply ap options", {err});
  }
  // The whole list is sent, not just the changed entries, so features the policy did not mention
  // are set again to their snapshot state.
  for (const services::FeatureState& f : p.features) {
    if (base::Error err = call([&] { return agent->ToggleFeature(local, f, &empty); })) {
      logger.Error("failed to toggle feature",
                   {err, {"state", f.active()}, {"type", services::EnumText(f.feature())}});
    }
  }
  // The permission decides in both directions: losing it has to unload the local exclusions, or
  // they would stay in force.
  if (user_exclusions) {
    logger.Info("loading user exclusions");
    base::Error err = settings == nullptr ? ErrNoLocalService() : settings->LoadExcludedPaths(services::kExclusionTypeLocal);
    if (err) logger.Error("failed to load user exclusions", {err});
  } else {
    base::Error err =
        settings == nullptr ? ErrNoLocalService() : settings->UnloadExcludedPaths(services::kExclusionTypeLocal);
    if (err) logger.Error("failed to unload user exclusions", {err});
  }
  // The new runtime values are handed over last and whatever happened above, so a failed step does
  // not hold back the heartbeat or the policy's id.
  state.OnPolicy(p.runtime);
}

}  // namespace

void ApplyPolicy(const InternalPolicy& p, AgentState& state, services::CoreServices& core,
                 const log::Logger& logger) {
  logger.Info("applying policy", {{"id", p.runtime.policy_uuid}});
  ApplySteps(p, state, core, logger);
  // This line marks the end of the steps, not their success; failures appear as errors between the
  // two info lines.
  logger.Info("policy applied", {{"id", p.runtime.policy_uuid}});
}

}  // namespace tavro::cloud
