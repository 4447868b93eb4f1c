/*
 * Pins the stored text of a settings record and the rules for reading it back. Encode and Decode
 * use the same storage helpers for each test, and ExpectSame compares two records field by field,
 * so that a failure names the field. One test compares written records with golden files and reads
 * them again; the others feed hand-written JSON to Decode over a record of defaults and expect
 * either a merged record or a refusal that leaves the record alone.
 */
#include "tavro/services/settings/settings_record.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "tavro/services/settings/settings_testing.h"
#include "tavro/storage/record.h"

namespace tavro::services {
namespace {

using google::protobuf::util::MessageDifferencer;

std::string Encode(const SettingsRecord& r) {
  base::JsonWriter w;
  storage::EncodeJson(r, w);
  std::string out = w.Finish();
  EXPECT_FALSE(w.error()) << w.error().Text();
  return out;
}

// Reads over whatever *r holds, so a test chooses the starting values by filling the record first.
base::Error Decode(const std::string& text, SettingsRecord* r) {
  auto j = storage::ParseFirstJsonValue(text);
  if (!j.ok()) return j.error();
  return storage::DecodeJson(*j, *r);
}

void ExpectSame(const SettingsRecord& a, const SettingsRecord& b) {
  // With equal sizes, finding each key of a in b is enough to show that the key sets are the same.
  // A failed ASSERT leaves this function only, not the test that called it.
  ASSERT_EQ(a.features.size(), b.features.size());
  for (const auto& [k, s] : a.features) {
    ASSERT_TRUE(b.features.count(k)) << k;
    EXPECT_TRUE(MessageDifferencer::Equals(s, b.features.at(k))) << k;
  }
  EXPECT_EQ(a.def_version, b.def_version);
  EXPECT_EQ(a.def_timestamp, b.def_timestamp);
  EXPECT_EQ(a.action, b.action);
  EXPECT_TRUE(MessageDifferencer::Equals(a.general, b.general)) << a.general.DebugString();
  EXPECT_TRUE(MessageDifferencer::Equals(a.scheduled_scans, b.scheduled_scans));
  EXPECT_TRUE(MessageDifferencer::Equals(a.ap, b.ap));
  EXPECT_EQ(a.max_def_lag, b.max_def_lag);
}

// A record of zero values: every one of them must survive a write and a
// read over the defaults.
SettingsRecord Zeros() {
  SettingsRecord r = SettingsRecord::Defaults();
  r.features[ActiveProtection].set_active(false);
  r.def_version = "2026.12.17.1";
  r.def_timestamp = base::Time::FromUnix(1797500000, 123456789);
  r.action = Skip;
  r.general.set_icon(GeneralOptions::None);
  r.general.set_reportusage(false);
  r.general.set_updates(GeneralOptions::Install);
  r.general.mutable_proxy()->set_server("proxy.example:3128");
  r.scheduled_scans.set_primaryaction(Skip);
  r.scheduled_scans.set_secondaryaction(Skip);
  r.ap.set_primaryaction(Skip);
  r.ap.set_secondaryaction(Skip);
  r.ap.set_notifyon(false);
  r.max_def_lag = std::chrono::nanoseconds(0);
  return r;
}

TEST(SettingsRecordTest, Golden) {
  struct Case {
    const char* file;
    SettingsRecord record;
  } cases[] = {
      {"settings_defaults.json", SettingsRecord::Defaults()},
      {"settings_zeros.json", Zeros()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string got = Encode(c.record);
    EXPECT_EQ(got, testing::Golden(c.file, got));
    // Starting from the defaults exposes a member the writer dropped: without notifyOn in the
    // text, the false set in Zeros() would come back as true and ExpectSame would fail.
    SettingsRecord back = SettingsRecord::Defaults();
    ASSERT_FALSE(Decode(got, &back));
    ExpectSame(c.record, back);
  }
}

TEST(SettingsRecordTest, ReadsOverTheDefaults) {
  // Records written before zeros were kept leave them out: the defaults
  // stand in for them.
  SettingsRecord r = SettingsRecord::Defaults();
  ASSERT_FALSE(Decode(R"({"DefVersion": "7", "General": {"quarantineTtl": 3}, "Ap": {"primaryAction": 3},
                          "ScheduledScans": {}, "Features": {"0": {"feature": 0}, "9": {"feature": 9, "active": true}},
                          "Unknown": [1, 2]})",
                      &r));
  SettingsRecord want = SettingsRecord::Defaults();
  want.def_version = "7";
  want.general.set_quarantinettl(3);
  // The 3 in the text is the number of Delete. The secondary action is absent from the text and
  // keeps its default.
  want.ap.set_primaryaction(Delete);
  // A stored feature replaces the default status whole.
  want.features[ActiveProtection].set_active(false);
  // Feature 9 has no default status, so the read adds an entry and five are expected in all.
  want.features[9].set_feature(static_cast<FeatureType>(9));
  want.features[9].set_active(true);
  ExpectSame(want, r);

  SettingsRecord offset = SettingsRecord::Defaults();
  ASSERT_FALSE(Decode(R"({"DefTimestamp": "2026-12-17T08:00:00.5+02:00"})", &offset));
  // 08:00:00.5 at +02:00 is 06:00:00.5 UTC: the offset is taken off and the fraction becomes
  // 500000000 nanoseconds.
  EXPECT_EQ(offset.def_timestamp, base::Time::FromUnix(1797487200, 500000000));

  SettingsRecord empty = SettingsRecord::Defaults();
  ASSERT_FALSE(Decode("{}", &empty));
  ExpectSame(SettingsRecord::Defaults(), empty);
}

TEST(SettingsRecordTest, BadRecordsAreRefusedWhole) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot decode array into settings"},
      {R"({"DefVersion": 7})", "settings.DefVersion: json: cannot decode number into string"},
      {R"({"Action": "Skip"})", "settings.Action: json: cannot decode string into integer"},
      {R"({"Action": 4294967296})", "settings.Action: json: cannot decode number into integer (overflow)"},
      {R"({"DefTimestamp": "yesterday"})", nullptr},
      {R"({"DefTimestamp": 0})", "json: cannot decode number into settings.DefTimestamp"},
      {R"({"MaxDefLag": 1.5})", nullptr},
      {R"({"General": {"icon": "BW"}})", "stored services.GeneralOptions: field icon: want a 32-bit integer, got string"},
      {R"({"General": {"proxy": {"server": 3}}})", nullptr},
      {R"({"Ap": []})", nullptr},
      {R"({"Features": {"x": {}}})", "settings.Features: key \"x\" is not a feature number"},
      {R"({"Features": {"01": {}}})", "settings.Features: key \"01\" is not a feature number"},
      {R"({"Features": {"0": {"active": 1}}})", nullptr},
      {R"({"Features": []})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    SettingsRecord r = SettingsRecord::Defaults();
    // Differs from the default "0", so the last check notices both a half-read record and one
    // reset to the defaults.
    r.def_version = "kept";
    base::Error err = Decode(c.json, &r);
    ASSERT_TRUE(err);
    // A null want asks only for a refusal and leaves the wording of the error open.
    if (c.want) {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(r.def_version, "kept");  // nothing half-read
  }
}

}  // namespace
}  // namespace tavro::services
