// Applying a gateway policy to the agent. The policy is first mapped onto a
// local form (InternalPolicy) built from the settings as they stand, so a
// section the policy leaves out keeps its local values; the local form is
// then applied step by step through the local service with the
// process-internal context, exactly as a user's requests would be. A step
// that fails is logged and the next one runs.
//
// Gateway numbers that become durations or day counts are saturated at the
// bounds below (and the clamp logged) so that no later multiplication can
// overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/log/logger.h"
#include "tavro/cloud/config.h"
#include "tavro/cloud/gateway.h"
#include "tavro/cloud/agent_state.h"
#include "tavro/services/core_services.h"
#include "tavro/services/schema/schema.h"

namespace tavro::cloud {

// The shortest heartbeat a policy can set, and the longest (one day).
inline constexpr int32_t kMinHeartbeatMinutes = 2;
inline constexpr int32_t kMaxHeartbeatMinutes = 24 * 60;
// The longest maximum definitions lag and the longest lifetime of
// quarantine entries and scan reports: ten years, in days.
inline constexpr int32_t kMaxPolicyDays = 3650;
// Scan start jitter bounds, minutes.
inline constexpr int32_t kMaxScanJitterMinutes = 60;
// The lifetime used when the policy turns automatic deletion off, days.
inline constexpr int32_t kKeepForeverDays = 365;

// The local form of a policy.
struct InternalPolicy {
  RuntimeConfig runtime;
  std::vector<services::FeatureState> features;
  services::GeneralOptions gen_opts;
  services::ScheduledScansOptions scan_opts;
  std::vector<services::ScheduledScan> scans;
  std::vector<services::Permission> permissions;
  services::ApOptions ap_opts;
  std::chrono::nanoseconds max_def_lag{0};
};

// Draws a whole number in [0, bound) for bound > 0.
using JitterDraw = std::function<int64_t(int64_t bound)>;
// Uniform over [0, bound), from a generator seeded with the time of the call.
int64_t DrawJitter(int64_t bound);

// The starting point: the current runtime configuration and local
// settings, no permissions, no scans, no lag.
InternalPolicy DefaultPolicy(const RuntimeConfig& runtime, services::CoreServices& core);

// Maps `policy` onto `p` (the mapping steps, in their order).
void MapPolicy(const gw::Policy& policy, InternalPolicy* p, const log::Logger& logger,
               const JitterDraw& draw = DrawJitter);

// The mapping steps, each on its own.
void MapPermissions(const gw::Policy& policy, InternalPolicy* p);
void MapGeneralOptions(const gw::GeneralOptions& o, InternalPolicy* p, const log::Logger& logger);
void MapScanSettings(const gw::ScanSetting& s, InternalPolicy* p, const log::Logger& logger, const JitterDraw& draw);
void MapScheduledScans(const gw::ScanSetting& s, InternalPolicy* p, const log::Logger& logger);
void MapApSettings(const gw::APSetting& s, InternalPolicy* p);

// A schedule's time shifted by `shift` minutes: the minutes carry into the
// hour; an hour that would pass midnight is moved back by the shift
// instead, so the day list stays right.
struct ShiftedTime {
  int32_t hour;
  int32_t minute;
};
ShiftedTime ShiftSchedule(int32_t hour, int32_t minute, int64_t shift_minutes);

// Applies `p` to the agent; every step runs whatever the others did.
void ApplyPolicy(const InternalPolicy& p, AgentState& state, services::CoreServices& core,
                 const log::Logger& logger);

}  // namespace tavro::cloud
