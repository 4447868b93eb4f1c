/*
 * Exercises the mapping half of policy handling without any local service: gateway messages are
 * built by hand, mapped onto an InternalPolicy, and the fields and captured log are compared.
 * Fields are often preset to a value that differs from the expected one, so that a kept value can
 * be told from an overwritten one. Tables cover the limits, and the jitter test also runs two
 * mapping steps in sequence to check the shift passed between them.
 */
#include "tavro/cloud/policy.h"

#include <gtest/gtest.h>

#include <climits>

#include "core/platform/test_util.h"

namespace tavro::cloud {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// One row: a change to an otherwise valid message and the result expected from it. `set` is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct GeneralCase {
  const char* name;
  void (*set)(gw::GeneralOptions&);
  minutes heartbeat;
  std::chrono::nanoseconds lag;
  int32_t quarantine_ttl;
  services::GeneralOptions::AppUpdate updates;
  const char* warning;  // expected warning, or null
};

TEST(PolicyMappingTest, GeneralOptionsTable) {
  // Rows that leave a field alone expect the baseline: a heartbeat of 2 minutes, a lag of one day,
  // and a lifetime of 365 because automatic deletion is off. An empty lag stands for zero, meaning
  // the stored lag is kept.
  const GeneralCase cases[] = {
      {"heartbeat 0", [](gw::GeneralOptions& o) { o.set_heartbeatinterval(0); }, minutes(9), hours(24), 365,
       services::GeneralOptions::Notify, "interval is not positive, keeping the one in use"},
      {"heartbeat 1", [](gw::GeneralOptions& o) { o.set_heartbeatinterval(1); }, minutes(2), hours(24), 365,
       services::GeneralOptions::Notify, nullptr},
      {"heartbeat 2", [](gw::GeneralOptions& o) { o.set_heartbeatinterval(2); }, minutes(2), hours(24), 365,
       services::GeneralOptions::Notify, nullptr},
      {"heartbeat 5", [](gw::GeneralOptions& o) { o.set_heartbeatinterval(5); }, minutes(5), hours(24), 365,
       services::GeneralOptions::Notify, nullptr},
      {"heartbeat one day", [](gw::GeneralOptions& o) { o.set_heartbeatinterval(1440); }, minutes(1440), hours(24), 365,
       services::GeneralOptions::Notify, nullptr},
      {"heartbeat huge", [](gw::GeneralOptions& o) { o.set_heartbeatinterval(INT32_MAX); }, minutes(1440), hours(24), 365,
       services::GeneralOptions::Notify, "policy value exceeds max, clamped"},
      {"ttl kept off", [](gw::GeneralOptions& o) { o.set_quarantinettl(30); }, minutes(2), hours(24), 365,
       services::GeneralOptions::Notify, nullptr},
      {"ttl on",
       [](gw::GeneralOptions& o) {
         // The lifetime counts only together with the flag; the row before sets the same 30
         // without it and still expects 365.
         o.set_quarantinettl(30);
         o.set_autodeletequarantine(true);
       },
       minutes(2), hours(24), 30, services::GeneralOptions::Notify, nullptr},
      {"ttl huge",
       [](gw::GeneralOptions& o) {
         o.set_quarantinettl(INT32_MAX);
         o.set_autodeletequarantine(true);
       },
       minutes(2), hours(24), kMaxPolicyDays, services::GeneralOptions::Notify, "policy value exceeds max, clamped"},
      {"lag -1", [](gw::GeneralOptions& o) { o.set_outdateddefinitioninterval(-1); }, minutes(2), {}, 365,
       services::GeneralOptions::Notify, "interval is not positive, keeping the one in use"},
      {"lag 3", [](gw::GeneralOptions& o) { o.set_outdateddefinitioninterval(3); }, minutes(2), hours(72), 365,
       services::GeneralOptions::Notify, nullptr},
      {"lag huge", [](gw::GeneralOptions& o) { o.set_outdateddefinitioninterval(INT32_MAX); }, minutes(2),
       hours(24) * kMaxPolicyDays, 365, services::GeneralOptions::Notify, "policy value exceeds max, clamped"},
      {"update OFF", [](gw::GeneralOptions& o) { o.set_appupdate(gw::GeneralOptions::OFF); }, minutes(2), hours(24), 365,
       services::GeneralOptions::Notify, nullptr},
      {"update INSTALL", [](gw::GeneralOptions& o) { o.set_appupdate(gw::GeneralOptions::INSTALL); }, minutes(2),
       hours(24), 365, services::GeneralOptions::Install, nullptr},
      {"update unknown", [](gw::GeneralOptions& o) { o.set_appupdate(static_cast<gw::GeneralOptions::AppUpdate>(9)); },
       minutes(2), hours(24), 365, services::GeneralOptions::Notify, nullptr},
  };
  for (const GeneralCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, so that the check for an empty log sees only this row's lines.
    platform::testing::LogCapture log;
    // Every duration valid but the case's own.
    gw::GeneralOptions o;
    o.set_heartbeatinterval(2);
    o.set_outdateddefinitioninterval(1);
    // Left at 0 this interval would log the keep warning in every row and break those that expect
    // silence.
    o.set_definitionupdateinterval(30);
    // Runs after the baseline is set, so the row's value replaces it.
    c.set(o);
    InternalPolicy p;
    p.runtime.heartbeat = minutes(9);  // in use
    // Starts as Install, so the rows expecting Notify show that the policy overwrites the local
    // choice.
    p.gen_opts.set_updates(services::GeneralOptions::Install);
    MapGeneralOptions(o, &p, log.logger);
    EXPECT_EQ(p.runtime.heartbeat, c.heartbeat);
    EXPECT_EQ(p.max_def_lag, c.lag);
    EXPECT_EQ(p.gen_opts.quarantinettl(), c.quarantine_ttl);
    EXPECT_EQ(p.gen_opts.updates(), c.updates);
    if (c.warning != nullptr) {
      EXPECT_NE(log.sink->Text().find(c.warning), std::string::npos);
    } else {
      // Silence is checked exactly, which also proves that raising a heartbeat of 1 to 2 logs
      // nothing.
      EXPECT_EQ(log.sink->Text(), "");
    }
  }
}

TEST(PolicyMappingTest, ProxyIconAndFeatureFlag) {
  platform::testing::LogCapture log;
  InternalPolicy p;
  // A local proxy and a non-default icon are put in place to show the difference between a section
  // that removes and one that keeps.
  p.gen_opts.mutable_proxy()->set_server("proxy:3128");
  p.gen_opts.set_icon(services::GeneralOptions::BW);
  services::FeatureState f;
  f.set_feature(services::DefUpdate);
  // The entry has to exist beforehand, since mapping changes a listed feature but does not add
  // one.
  p.features.push_back(f);
  // The intervals stay at 0 here and are therefore kept with warnings, which this test does not
  // look at.
  gw::GeneralOptions o;
  o.set_autoupdatedefintions(true);
  MapGeneralOptions(o, &p, log.logger);
  EXPECT_FALSE(p.gen_opts.has_proxy());                       // absent: removed
  EXPECT_EQ(p.gen_opts.icon(), services::GeneralOptions::BW);  // no uiOptions: kept
  EXPECT_TRUE(p.features[0].active());

  o.mutable_uioptions()->set_icon(gw::UIOptions::NONE);
  o.mutable_proxy()->set_server("p2:8080");
  o.mutable_proxy()->set_user("u");
  // The second mapping works on the same policy object, so the proxy goes from removed to present
  // and the icon from kept to replaced.
  MapGeneralOptions(o, &p, log.logger);
  EXPECT_EQ(p.gen_opts.icon(), services::GeneralOptions::None);
  EXPECT_EQ(p.gen_opts.proxy().server(), "p2:8080");
  EXPECT_EQ(p.gen_opts.proxy().user(), "u");
}

TEST(PolicyMappingTest, ScheduleShiftCarriesMinutesAndWrapsHours) {
  // The rows pair a minute carry with and without midnight. 22:30 plus 59 gives 89 minutes, so
  // 23:29; from 23:30 the same shift would reach hour 24 and turns back to 22:29. 23:40 plus 15
  // stays within the hour and needs no turn.
  struct {
    int32_t hour, minute;
    int64_t shift;
    int32_t want_hour, want_minute;
  } cases[] = {
      {10, 50, 15, 11, 5}, {23, 50, 15, 22, 5}, {23, 40, 15, 23, 55}, {0, 0, 0, 0, 0},
      {22, 30, 59, 23, 29}, {23, 30, 59, 22, 29}, {9, 0, 75, 10, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute) + "+" + std::to_string(c.shift));
    ShiftedTime t = ShiftSchedule(c.hour, c.minute, c.shift);
    EXPECT_EQ(t.hour, c.want_hour);
    EXPECT_EQ(t.minute, c.want_minute);
  }
}

TEST(PolicyMappingTest, JitterIsClampedAndTheDrawStored) {
  // A limit of 60 already takes the warning branch, though its value does not change; 75 is
  // lowered to the same bound.
  struct {
    int32_t jitter;
    int64_t want_bound;  // bound handed to the draw; 0: no draw
    const char* warning;
  } cases[] = {
      {-5, 0, "jitter exceeds min size, using 0"},
      {0, 0, nullptr},
      {30, 30, nullptr},
      {60, 60, "jitter exceeds max size, using 60"},
      {75, 60, "jitter exceeds max size, using 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter);
    platform::testing::LogCapture log;
    // Stays 0 if the draw is not called, which is how the rows for -5 and 0 prove that no draw
    // took place.
    int64_t bound = 0;
    InternalPolicy p;
    // A preset no row expects: finding 0 afterwards shows that the shift was overwritten and not
    // merely left alone.
    p.runtime.scan_jitter = minutes(42);
    gw::ScanSetting s;
    s.mutable_options()->set_scanstartjitter(c.jitter);
    s.mutable_options()->set_notifications(gw::ScheduledScanOptions::NEVER);
    s.mutable_options()->set_primaryaction(gw::DELETE);
    MapScanSettings(s, &p, log.logger, [&](int64_t b) {
      bound = b;
      // Returns the largest permitted value, so a limit of 30 must store 29 and one of 75 must
      // store 59.
      return b - 1;
    });
    EXPECT_EQ(bound, c.want_bound);
    EXPECT_EQ(p.runtime.scan_jitter, minutes(c.want_bound == 0 ? 0 : c.want_bound - 1));
    EXPECT_TRUE(p.scan_opts.notifyoff());
    EXPECT_FALSE(p.scan_opts.showresultsalways());
    EXPECT_EQ(p.scan_opts.primaryaction(), services::Delete);
    if (c.warning != nullptr) {
      EXPECT_NE(log.sink->Text().find(c.warning), std::string::npos);
    }
  }
  // Without options the stored shift stays and the schedules use it.
  platform::testing::LogCapture log;
  InternalPolicy p;
  // Stands for a shift kept from an earlier policy. The message below has no options, so nothing
  // replaces it.
  p.runtime.scan_jitter = minutes(15);
  gw::ScanSetting s;
  auto* e = s.add_schedules();
  e->mutable_schedule()->set_hour(23);
  e->mutable_schedule()->set_minute(50);
  e->mutable_schedule()->add_day("Mon");
  // Merely touching the options makes them present; without this call the entry would be skipped.
  e->mutable_opts();
  // The same order as in MapPolicy. The first call returns early, and the second turns 23:50 plus
  // 15 into 22:05 with the day unchanged.
  MapScanSettings(s, &p, log.logger, DrawJitter);
  MapScheduledScans(s, &p, log.logger);
  ASSERT_EQ(p.scans.size(), 1u);
  EXPECT_EQ(p.scans[0].schedule().hour(), 22);
  EXPECT_EQ(p.scans[0].schedule().minute(), 5);
  EXPECT_EQ(p.scans[0].schedule().day(0), "Mon");
}

TEST(PolicyMappingTest, ScheduleEntriesNamesAndSkips) {
  platform::testing::LogCapture log;
  gw::ScanSetting s;
  // The two flags decide whether the schedule and the options exist at all, which is what the skip
  // rule looks at, not their contents.
  auto add = [&](gw::ScanType type, const std::string& name, bool schedule, bool opts) {
    auto* e = s.add_schedules();
    e->set_scantype(type);
    e->set_name(name);
    if (schedule) e->mutable_schedule()->set_hour(3);
    if (opts) e->mutable_opts()->set_scanarchives(true);
    e->set_enabled(true);
  };
  add(gw::QUICK, "", true, true);
  add(gw::FULL, "", true, true);
  add(gw::CUSTOM, "", true, true);
  // A type outside the enumeration gets the same name as a custom scan and is not dropped.
  add(static_cast<gw::ScanType>(9), "", true, true);
  // These two each lack one required part; they sit in the middle so that the test also shows
  // later entries still being mapped.
  add(gw::QUICK, "no time", false, true);
  add(gw::QUICK, "no opts", true, false);
  add(gw::FULL, "Nightly", true, true);
  InternalPolicy p;
  MapScheduledScans(s, &p, log.logger);
  std::vector<std::string> names;
  for (const auto& sc : p.scans) names.push_back(sc.id().name());
  // Five of the seven entries remain, in message order, and the given name wins over the default
  // for its type.
  EXPECT_EQ(names, (std::vector<std::string>{"Quick Scan", "Full Scan", "Custom Scan", "Custom Scan", "Nightly"}));
  EXPECT_EQ(p.scans[4].id().type(), services::Full);
  EXPECT_TRUE(p.scans[4].opts().scanarchives());
  EXPECT_TRUE(p.scans[4].enabled());
  auto lines = log.Lines();
  // One line for each skipped entry and none for the unknown type, whose fallback is silent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "skipping scheduled scan without schedule or options");
  EXPECT_EQ(lines[0]["name"], "no time");
  EXPECT_EQ(lines[1]["name"], "no opts");
}

TEST(PolicyMappingTest, PermissionsKeepOrderAndDuplicatesAndDropUnknown) {
  gw::Policy policy;
  // Eight numbers go in and five permissions come out: the repeated 5 stays twice, order is
  // preserved, and numbers that are not valid on both sides vanish without an error.
  for (int v : {0, 13, 12, 5, 5, 99, -1, 10}) policy.add_perms(static_cast<gw::Permission>(v));
  InternalPolicy p;
  MapPermissions(policy, &p);
  EXPECT_EQ(p.permissions, (std::vector<services::Permission>{services::ScanRun, services::ScheduledScanActions,
                                                              services::ExclusionActions, services::ExclusionActions,
                                                              services::AppManageUpdates}));
}

}  // namespace
}  // namespace tavro::cloud
