/*
 * Checks the conversions with named values and with numbers outside the enumerations, and checks
 * event times under time zones the test sets itself. The zone is process-wide state, so that test
 * puts the old one back at its end.
 */
#include "tavro/cloud/map_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tavro::cloud {
namespace {

TEST(MapModelTest, ConversionsAreTotal) {
  EXPECT_EQ(ThreatActionToScanAction(gw::EXCLUDE), services::Exclude);
  // Numbers above and below the named range both have to reach the default branch.
  EXPECT_EQ(ThreatActionToScanAction(7), services::Quarantine);
  EXPECT_EQ(ThreatActionToScanAction(-1), services::Quarantine);
  EXPECT_EQ(ScanActionToThreatAction(services::Skip), gw::SKIP);
  EXPECT_EQ(ScanActionToThreatAction(6), gw::QUARANTINE);
  EXPECT_EQ(ScanTypeToServicesScanType(gw::FULL), services::Full);
  EXPECT_EQ(ScanTypeToServicesScanType(3), services::Custom);
  EXPECT_EQ(ScanTypeToCloudScanType(services::Quick), gw::QUICK);
  EXPECT_EQ(ScanTypeToCloudScanType(9), gw::CUSTOM);
  EXPECT_EQ(ObjectTypeToTraceType(services::Folder), gw::FOLDER);
  EXPECT_EQ(ObjectTypeToTraceType(4), gw::FILE);
}

TEST(MapModelTest, QuarantineConversionsReportUnknownValues) {
  auto [a, err] = LocalQuarActionToCloudQuarAction(services::QuarantineUpdateRequest_Action_RestoreIgnore);
  EXPECT_EQ(a, gw::QuarantineAction_Action_RESTORE);
  EXPECT_FALSE(err);
  auto [d, err4] = LocalQuarActionToCloudQuarAction(4);
  EXPECT_EQ(d, gw::QuarantineAction_Action_DELETE);
  EXPECT_EQ(err4.Text(), "unknown quarantine action string");
  auto [ok, e0] = QuarOutcomeToBool(services::ActivityEvent_Outcome_Succeeded);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(e0);
  // Canceled is a named outcome that has no boolean form, so it is reported as unknown too.
  auto [c, e5] = QuarOutcomeToBool(services::ActivityEvent_Outcome_Canceled);
  EXPECT_FALSE(c);
  EXPECT_EQ(e5.Text(), "unknown quarantine outcome");
}

TEST(MapModelTest, EventTimeCarriesMillisecondsAndTheZoneOfTheCall) {
  EXPECT_EQ(OffsetMinutes(19800), 330);
  EXPECT_EQ(OffsetMinutes(-10800), -180);
  // -1172 / 60 is about -19.5; rounding down would give -20.
  EXPECT_EQ(OffsetMinutes(-1172), -19);
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, because getenv's pointer may not survive a change to the variable.
  std::string saved = old ? old : "";
  // POSIX zone strings count westward, so -5:30 means 330 minutes east of UTC, and the 3 used
  // further down means -180.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  gw::EventTime t = MakeEventTime(1'700'000'000);
  EXPECT_EQ(t.timestamp(), 1'700'000'000'000);
  EXPECT_EQ(t.timezoneoffset(), 330);
  setenv("TZ", "<-03>3", 1);
  tzset();
  EXPECT_EQ(MakeEventTime(0).timezoneoffset(), -180);
  // An unset TZ differs from an empty one, so it is removed again rather than set to the empty
  // copy.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tavro::cloud
