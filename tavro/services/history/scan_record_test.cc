/*
 * Checks how a scan's report is written as JSON, read back, summarised and filled during a scan.
 * Most tests start from one fixed full record or set a single member by hand, pass it through the
 * writer and compare texts or members. The builder tests play the part of the scan's worker: they
 * set the request's details, report start, threats, end and counts in turn under a fake clock, and
 * then inspect the record the builder hands out.
 */
#include "tavro/services/history/scan_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/testing/scoped_tz.h"
#include "base/testing/temp_dir.h"
#include "tavro/services/schema/stored_json.h"
#include "tavro/services/schema/testing/samples.h"
#include "tavro/storage/record.h"

namespace tavro::services {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using base::testing::WriteFile;

// ToJson returns nothing, so a failed write shows only in the writer's error. The check here does
// not stop the test; the caller still gets whatever text Finish returned.
std::string Encode(const ScanRecord& r) {
  base::JsonWriter w;
  r.ToJson(w);
  std::string out = w.Finish();
  EXPECT_FALSE(w.error()) << w.error().Text();
  return out;
}

// Text that does not parse and a member of the wrong type both come back as a set error, so a
// caller sees only that decoding failed. Pass a fresh record, since FromJson reads over the values
// already there.
base::Error Decode(const std::string& text, ScanRecord* r) {
  auto j = storage::ParseFirstJsonValue(text);
  if (!j.ok()) return j.error();
  return r->FromJson(*j);
}

// An empty `object` stands for a path made from the id: "x" becomes "/Users/a/Downloads/x". Tests
// that need a digest must pass the path of a real file instead.
ScanEvent Threat(const std::string& id, ObjectType type, ScanAction action, const std::string& object = "") {
  ScanEvent e;
  e.set_id(id);
  e.set_object(object.empty() ? "/Users/a/Downloads/" + id : object);
  e.set_type(type);
  e.set_threat("EICAR-Test-File");
  e.set_status(Infected);
  e.set_action(action);
  e.set_threatcategory(1);
  e.set_threatseverity(3);
  return e;
}

// A report with every member set, in a zone east of UTC.
ScanRecord Full() {
  ScanRecord r;
  r.id = "7ffffe8c1e7f3a2b";
  r.type = Custom;
  ScanCreateRequest_Options o;
  o.set_scanarchives(true);
  r.options = o;
  r.locations = {"/Users/a/Downloads", "/Applications"};
  r.action = Quarantine;
  // The instant is 22:13:20.25 UTC, so two hours east it is already 00:13:20.25 of the next day.
  // An offset that was lost or applied twice would therefore change the date in the stored text,
  // and the fraction must survive as well.
  r.start = base::Time::FromUnix(1'700'000'000, 250'000'000);
  r.start_offset = 2 * 3600;
  r.duration = 1'900'000'000ns;
  r.def_version = "2026.12.17.1";
  r.stats = {{Process, 12}, {File, 3400}, {Folder, 210}};
  // Keep these counts in step with the current actions of the two threats below, one Quarantine
  // and one Skip: the recount test expects to arrive at the same numbers.
  r.actions = {{Quarantine, 1}, {Skip, 1}};
  auto file = Threat("17000000001", File, Quarantine);
  (*file.mutable_meta())["md5"] = "44d88612fea8a8f36de82e1278abb02f";
  // The quarantine was tried and failed, yet the threat still counts under Quarantine in the
  // summary, because counting goes by action and not by result.
  file.set_result(Failed);
  r.threats["17000000001"] = std::make_shared<DetectedThreat>(file);
  r.threats["17000000002"] = std::make_shared<DetectedThreat>(Threat("17000000002", Process, Skip, "42 evil"));
  r.meta = {{"scheduled-scan", "true"}, {"scanId", "7ffffe8c1e7f3a2b"}};
  return r;
}

// A report as scans now store it: the file threat carries the identity
// (device, inode, change time) of the file the engine read. Reports stored
// before have none and read the same way.
ScanRecord WithIdentity() {
  ScanRecord r = Full();
  auto file = Threat("17000000001", File, Quarantine);
  (*file.mutable_meta())["md5"] = "44d88612fea8a8f36de82e1278abb02f";
  (*file.mutable_meta())["file_id"] = "2049:1234567:1700000000123456789";
  file.set_result(Failed);
  // Replaces the entry under its old id, so the record still has two threats and its action counts
  // still fit.
  r.threats["17000000001"] = std::make_shared<DetectedThreat>(file);
  return r;
}

// The stored forms of a full report, of one with the identity of the file
// read and of a new one equal their golden files and read back to the same
// record.
TEST(ScanRecordTest, Golden) {
  // Neither SetInfo nor OnStart follows, so the golden file pins what the constructor alone leaves
  // in a record.
  ScanRecordBuilder fresh("7fff", "1.0");
  const struct {
    std::string name;
    ScanRecord record;
  } cases[] = {{"scan_record_full", Full()},
               {"scan_record_identity", WithIdentity()},
               {"scan_record_new", *fresh.Build()}};
  for (const auto& c : cases) {
    const std::string got = Encode(c.record);
    const std::string want = testing::Golden(c.name + ".json", got);
    EXPECT_EQ(got, want) << c.name;
    // Reading starts from the golden text, not from the text just written, because reports already
    // stored in that form must keep loading. Encoding the result again shows that no stored member
    // was lost or changed on the way.
    ScanRecord back;
    ASSERT_FALSE(Decode(want, &back)) << c.name;
    EXPECT_EQ(Encode(back), want) << c.name;
    // The text holds instant and zone combined in one value, so both are also compared on their
    // own.
    EXPECT_EQ(back.start, c.record.start);
    EXPECT_EQ(back.start_offset, c.record.start_offset);
  }
}

TEST(ScanRecordTest, StoredFormDetails) {
  const std::string full = Encode(Full());
  // Zero members of a threat are left out: a Process threat has no "type",
  // a Skip threat no "action".
  ScanRecord r;
  r.threats["1"] = std::make_shared<DetectedThreat>(Threat("1", Process, Skip));
  const std::string one = Encode(r);
  EXPECT_EQ(one.find("\"type\""), std::string::npos) << one;
  EXPECT_EQ(one.find("\"action\""), std::string::npos) << one;
  // The searched texts include the space the writer puts after a colon; a change of its layout
  // breaks these checks too.
  EXPECT_NE(one.find("\"Options\": null"), std::string::npos) << one;
  EXPECT_NE(one.find("\"Locations\": null"), std::string::npos) << one;
  EXPECT_NE(one.find("\"Meta\": null"), std::string::npos) << one;
  // A start that was never set is the first instant of year 1 in UTC, not the Unix epoch, and it
  // is written out rather than stored as null.
  EXPECT_NE(one.find("\"Start\": \"0001-01-01T00:00:00Z\""), std::string::npos) << one;
  // Integer keys in the order of their texts.
  ScanRecord many;
  // The map walks its keys as numbers, 2 before 10, but as texts "10" comes first because '1'
  // sorts before '2'. Writing the entries in the map's own order would fail here.
  many.stats = {{2, 1}, {10, 1}};
  const std::string text = Encode(many);
  EXPECT_LT(text.find("\"10\""), text.find("\"2\"")) << text;

  // A threat whose text is not UTF-8 cannot be stored: the writer fails.
  ScanRecord bad;
  auto e = Threat("x", File, Skip);
  // The bytes 0xFF and 0xFE cannot occur anywhere in valid UTF-8.
  e.set_threat("\xff\xfe");
  bad.threats["x"] = std::make_shared<DetectedThreat>(e);
  // Encode is not used here, since it would itself report the writer's error as a test failure.
  base::JsonWriter w;
  bad.ToJson(w);
  (void)w.Finish();
  EXPECT_TRUE(w.error());
}

TEST(ScanRecordTest, DecodingRefusesWrongTypes) {
  // Some of these are near misses: 1.5 is a number but not an integer, and the key "99999999999"
  // is an integer but lies beyond the 32-bit limit of 2147483647, so it must be refused and not
  // cut down to another type number.
  const char* cases[] = {
      R"({"Id": 5})",
      R"({"Type": "Quick"})",
      R"({"Type": 1.5})",
      R"({"Options": []})",
      R"({"Options": {"scanArchives": 1}})",
      R"({"Locations": "/a"})",
      R"({"Start": 17})",
      R"({"Start": "yesterday"})",
      R"({"Duration": "1s"})",
      R"({"Stats": {"File": 1}})",
      R"({"Stats": {"2": "many"}})",
      R"({"Stats": {"99999999999": 1}})",
      R"({"Actions": []})",
      R"({"Threats": []})",
      R"({"Threats": {"a": {"type": "File"}}})",
      R"({"Meta": {"a": 1}})",
      R"([])",
  };
  // Each text gets a record of its own, because members read before an error could otherwise carry
  // over into the next case.
  for (const char* text : cases) {
    ScanRecord r;
    EXPECT_TRUE(Decode(text, &r)) << text;
  }
  // Unknown members and nulls are accepted; a null threat is dropped.
  ScanRecord r;
  ASSERT_FALSE(Decode(R"({"Id": "a", "Other": [1], "Threats": {"t": null}, "Options": null, "Start": null})", &r));
  EXPECT_EQ(r.id, "a");
  EXPECT_TRUE(r.threats.empty());
  EXPECT_FALSE(r.options.has_value());
}

TEST(ScanRecordTest, Summary) {
  ScanRecord r = Full();
  r.actions = {{Delete, 7}};  // the summary counts the threats themselves
  const ScanSummary s = r.Summary();
  EXPECT_EQ(s.request().type(), Custom);
  EXPECT_TRUE(s.request().opts().scanarchives());
  EXPECT_EQ(s.request().location_size(), 2);
  EXPECT_EQ(s.request().meta().at("scheduled-scan"), "true");
  EXPECT_EQ(s.start(), 1'700'000'000);
  // 1.9 s: whole seconds, the fraction dropped, in the length and the end.
  EXPECT_EQ(s.duration(), 1);
  // The end is the whole start plus the whole length, 1700000000 + 1. Adding the exact values
  // first would give 1700000002.15, a second later, and then start, length and end would no longer
  // add up for a client.
  EXPECT_EQ(s.end(), 1'700'000'001);
  EXPECT_EQ(s.defversion(), "2026.12.17.1");
  EXPECT_EQ(s.stats().at(File), 3400);
  EXPECT_EQ(s.stats().size(), 3u);
  EXPECT_EQ(s.threats().size(), 2u);
  EXPECT_EQ(s.threats().at(File), 1);
  EXPECT_EQ(s.threats().at(Process), 1);
  EXPECT_EQ(s.actions().size(), 2u);
  EXPECT_EQ(s.actions().at(Quarantine), 1);
  EXPECT_EQ(s.actions().at(Skip), 1);

  ScanRecordBuilder empty("1", "v");
  const ScanSummary none = empty.Build()->Summary();
  EXPECT_TRUE(none.threats().empty());
  EXPECT_TRUE(none.actions().empty());
  // Missing options stay missing in the request; they do not turn into a message with its flags
  // all off.
  EXPECT_FALSE(none.request().has_opts());
}

TEST(ScanRecordTest, Predicates) {
  struct MetaCase {
    std::map<std::string, std::string> meta;
    bool scheduled;
  };
  // Only the exact lower-case text under the exact key counts, so "True", "1" and a "true" stored
  // under another key are all refused.
  const MetaCase metas[] = {
      {{}, false},
      {{{"scheduled-scan", "true"}}, true},
      {{{"scheduled-scan", "True"}}, false},
      {{{"scheduled-scan", "1"}}, false},
      {{{"scanId", "true"}}, false},
  };
  for (const auto& c : metas) {
    ScanRecord r;
    r.meta = c.meta;
    // The message shows the first metadata value; an empty map has none, and its begin() must not
    // be dereferenced.
    EXPECT_EQ(r.IsScheduledScan(), c.scheduled) << (c.meta.empty() ? "" : c.meta.begin()->second);
  }

  struct ActionCase {
    std::map<int32_t, int64_t> actions;
    bool remediated;
  };
  // What matters is a count above zero for something other than Skip: Quarantine with 0 does not
  // qualify, five skips do not, and a single Prompt does.
  const ActionCase actions[] = {
      {{}, false},
      {{{Skip, 5}}, false},
      {{{Quarantine, 0}}, false},
      {{{Skip, 1}, {Delete, 1}}, true},
      {{{Prompt, 1}}, true},
  };
  for (const auto& c : actions) {
    ScanRecord r;
    r.actions = c.actions;
    EXPECT_EQ(r.HasRemediations(), c.remediated);
  }

  ScanRecord r;
  // The limit in the checks below is 1000 + 10 + 5 = 1015 seconds, and one nanosecond past it is
  // enough to make the record older.
  r.start = base::Time::FromUnix(1000);
  r.duration = 10s;
  EXPECT_FALSE(r.OlderThan(5s, base::Time::FromUnix(1015)));  // equal: not older
  EXPECT_TRUE(r.OlderThan(5s, base::Time::FromUnix(1015, 1)));
  EXPECT_FALSE(r.OlderThan(5s, base::Time::FromUnix(1014)));
}

TEST(ScanRecordTest, PostRemediateRecountsCurrentActions) {
  ScanRecord r = Full();
  r.PostRemediate();
  EXPECT_EQ(r.actions, (std::map<int32_t, int64_t>{{Quarantine, 1}, {Skip, 1}}));
  {
    auto& t = r.threats.at("17000000002");
    // The block ends before the recount on purpose. PostRemediate takes this same lock, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard lock(t->mu);
    t->event.set_action(Delete);
  }
  r.PostRemediate();
  // Skip is gone from the map, not left with a count of 0, so the recount must start from an empty
  // map.
  EXPECT_EQ(r.actions, (std::map<int32_t, int64_t>{{Quarantine, 1}, {Delete, 1}}));
  EXPECT_TRUE(r.HasRemediations());
}

TEST(ScanRecordTest, CloneOwnsItsThreats) {
  ScanRecord r = Full();
  ScanRecordPtr c = r.Clone();
  c->threats.at("17000000001")->event.set_action(Delete);
  // A plain copy of the record would share its threats, since the map holds shared pointers, and
  // this change would then show in both.
  EXPECT_EQ(r.threats.at("17000000001")->event.action(), Quarantine);
  EXPECT_EQ(Encode(*r.Clone()), Encode(r));
}

// A report stored in a zone whose offset has seconds, or half an hour,
// reads back with the instant its scan started, and so does everything
// made from it (the summary, the uploads).
TEST(ScanRecordBuilderTest, StoredStartIsTheExactInstantInEveryZone) {
  const base::Time start = base::Time::FromCivil(2026, 12, 18, 9, 36, 58, 690'000'000);
  // In this zone notation a positive offset lies west of UTC. The first zone is 19 minutes 32
  // seconds west, which an offset of hours and minutes cannot express, so the start is stored in
  // UTC. The second is 5:30 east: 09:36:58 becomes 15:06:58.
  const struct {
    const char* zone;
    const char* stored;
  } cases[] = {
      {"LMT0:19:32", R"("Start": "2026-12-18T09:36:58.69Z")"},
      {"IST-5:30", R"("Start": "2026-12-18T15:06:58.69+05:30")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // The zone must be in place before OnStart, because the record takes the local offset that
    // holds at its start.
    base::testing::ScopedTz tz(c.zone);
    base::FakeClock clock(start);
    ScanRecordBuilder b("7ffe", "2026.1", &clock);
    b.OnStart();
    clock.Advance(90s);
    b.OnEnd();
    const std::string stored = Encode(*b.Build());
    EXPECT_NE(stored.find(c.stored), std::string::npos) << stored;
    ScanRecord back;
    ASSERT_FALSE(Decode(stored, &back));
    EXPECT_EQ(back.start, start);
    EXPECT_EQ(Encode(back), stored);
    const ScanSummary summary = back.Summary();
    EXPECT_EQ(summary.start(), start.Unix());
    EXPECT_EQ(summary.end(), start.Unix() + 90);
  }
}

TEST(ScanRecordBuilderTest, FillsTheRecordOfOneScan) {
  TempDir dir("tavro-builder");
  WriteFile(dir.Path("eicar.com"), "abc");
  base::FakeClock clock(base::Time::FromUnix(1'700'000'000, 500));

  ScanRecordBuilder b("7ffe", "2026.1", &clock);
  ScanCreateRequest_Options o;
  o.set_scanemails(true);
  b.SetInfo(Custom, Disinfect, &o, {dir.path()});
  b.SetMeta({{"scheduled-scan", "true"}});
  b.OnStart();
  // Time passes only between OnStart and OnEnd, so this step is the entire duration expected
  // below.
  clock.Advance(2500ms);

  struct Case {
    ScanEvent event;
    bool digests;
  };
  const Case cases[] = {
      {Threat("1", File, Disinfect, dir.Path("eicar.com")), true},
      {Threat("2", File, Skip, dir.Path("gone")), false},  // unreadable: recorded without
      {Threat("3", Folder, Skip, dir.path()), false},
      {Threat("4", Process, Skip, "42 evil"), false},
  };
  for (const auto& c : cases) b.OnThreat(c.event);
  // A later threat under the same id replaces the earlier one; both count.
  b.OnThreat(Threat("4", Process, Delete, "42 evil"));
  b.OnEnd();
  // The counts arrive after the end of the scan and must still reach the record.
  b.OnSummary({{File, 10}, {Process, 2}});

  ScanRecordPtr r = b.Build();
  EXPECT_EQ(r, b.Build());  // the same record, not a copy
  EXPECT_EQ(r->id, "7ffe");
  EXPECT_EQ(r->def_version, "2026.1");
  EXPECT_EQ(r->type, Custom);
  EXPECT_EQ(r->action, Disinfect);
  ASSERT_TRUE(r->options.has_value());
  EXPECT_TRUE(r->options->scanemails());
  EXPECT_EQ(r->locations, std::vector<std::string>{dir.path()});
  EXPECT_TRUE(r->IsScheduledScan());
  EXPECT_EQ(r->start, base::Time::FromUnix(1'700'000'000, 500));
  EXPECT_EQ(r->start_offset, base::LocalOffset(r->start));
  EXPECT_EQ(r->duration, 2500ms);
  EXPECT_EQ(r->stats, (std::map<int32_t, int64_t>{{File, 10}, {Process, 2}}));
  // Five calls were made for four ids. Id 4 counted once as Skip and once as Delete, so the counts
  // add up to 5 while the map holds 4 threats. PostRemediate would count only what the map holds
  // and give Skip 2.
  EXPECT_EQ(r->actions, (std::map<int32_t, int64_t>{{Skip, 3}, {Disinfect, 1}, {Delete, 1}}));
  ASSERT_EQ(r->threats.size(), 4u);
  for (const auto& c : cases) {
    const auto& meta = r->threats.at(c.event.id())->event.meta();
    EXPECT_EQ(meta.count("md5"), c.digests ? 1u : 0u) << c.event.id();
    EXPECT_EQ(meta.count("sha256"), c.digests ? 1u : 0u) << c.event.id();
  }
  // The well-known MD5 of the three bytes "abc", which shows that the file's content was digested
  // and not its path.
  EXPECT_EQ(r->threats.at("1")->event.meta().at("md5"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(r->threats.at("4")->event.action(), Delete);

  // Without options the record stores null for them.
  ScanRecordBuilder plain("1", "v");
  plain.SetInfo(Quick, Skip, nullptr, {});
  EXPECT_FALSE(plain.Build()->options.has_value());
  NullScanVisitor ignore;
  ignore.OnThreat(cases[0].event);  // ignores every call
}

}  // namespace
}  // namespace tavro::services
