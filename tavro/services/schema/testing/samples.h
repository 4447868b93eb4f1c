// Representative messages shared by the wire and stored JSON tests, and the
// golden-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavro/services/schema/schema.h"

namespace tavro::services::testing {

// One test message and the stem of its golden file; the stored JSON test adds "json/" and ".json"
// to the stem, so renaming a sample means renaming its file. The message is kept as a factory, so
// each call to make builds a fresh one that the caller owns and may change without affecting other
// tests. Golden, further down, supplies the expected text to compare with.
struct Sample {
  std::string name;  // golden file stem
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
};

// Builds a new list on every call. The lambdas capture nothing, so a Sample may outlive the list
// it came from. A sample added here also needs a golden file, which a run in update mode creates.
inline std::vector<Sample> Samples() {
  std::vector<Sample> s;
  s.push_back({"empty", [] { return std::make_unique<Empty>(); }});
  // Sets each option to a non-zero value, so all of them show up in the stored text. Within the
  // proxy only the server is set, leaving its other fields out.
  s.push_back({"general_options", [] {
                 auto m = std::make_unique<GeneralOptions>();
                 m->set_quarantinettl(14);
                 m->set_scanreportttl(30);
                 m->set_icon(GeneralOptions::Default);
                 m->set_definitionupdate(60);
                 m->set_updates(GeneralOptions::Notify);
                 m->mutable_proxy()->set_server("proxy.example:3128");
                 m->set_reportusage(true);
                 return m;
               }});
  s.push_back({"general_options_defaults_empty_proxy", [] {
                 // Zero values left out; the present proxy with no fields is {}.
                 auto m = std::make_unique<GeneralOptions>();
                 // None and Install are the zero values of their enumerations, so setting them
                 // leaves the same message as not setting them.
                 m->set_icon(GeneralOptions::None);
                 m->set_updates(GeneralOptions::Install);
                 m->mutable_proxy();
                 return m;
               }});
  s.push_back({"features", [] {
                 auto m = std::make_unique<Features>();
                 m->add_status();  // ActiveProtection, all zero: {}
                 auto* st = m->add_status();
                 st->set_feature(SystemScan);
                 st->set_active(true);
                 st->set_error(true);
                 // Holds angle brackets, an ampersand and quotes, so the golden file fixes how the
                 // writer escapes each of them.
                 st->set_reason("full disk access <missing> & \"needed\"");
                 return m;
               }});
  s.push_back({"threat_def_status", [] {
                 auto m = std::make_unique<ThreatDefStatus>();
                 m->set_version("2024.05.01.7");
                 m->set_updating(true);
                 // The value is 2^53 + 1. Passed through a double it would come back as
                 // 9007199254740992 and the read-back comparison would fail.
                 m->set_timestamp(9007199254740993);  // not exact as a double
                 m->set_progress(42);
                 return m;
               }});
  s.push_back({"scan_event_clean", [] {
                 auto m = std::make_unique<ScanEvent>();
                 m->set_id("17000000001");
                 // The two escaped bytes are the UTF-8 form of one accented letter. The dot after
                 // them ends the hex escape; a following letter from a to f would be taken as part
                 // of it.
                 m->set_object("/Users/a/caf\xc3\xa9.pdf");
                 m->set_type(File);
                 m->set_status(Clean);
                 (*m->mutable_meta())["type"] = "application/pdf";
                 (*m->mutable_meta())["ext"] = "pdf";
                 m->set_progress(3);
                 return m;
               }});
  s.push_back({"scan_event_threat", [] {
                 auto m = std::make_unique<ScanEvent>();
                 m->set_id("17000000002");
                 m->set_object("/tmp/eicar.com");
                 m->set_type(File);
                 m->set_threat("EICAR-Test-File,Other");
                 m->set_status(Infected);
                 m->set_action(Prompt);
                 m->set_result(Failed);
                 m->set_candisinfect(true);
                 (*m->mutable_meta())["md5"] = "44d88612fea8a8f36de82e1278abb02f";
                 m->set_threatcategory(7);
                 // A negative value, so the sign has to survive storing and reading.
                 m->set_threatseverity(-2);
                 return m;
               }});
  // Covers nested messages and integer-keyed maps. The stats keys go in as 10, 2, 0 and are stored
  // as "0", "10", "2", in text order. The entry 0 with count 0 must be written although both parts
  // are zero, or the message read back would lack it. The actions map adds a negative key, "-1",
  // which sorts before "4".
  s.push_back({"scan_summary", [] {
                 auto m = std::make_unique<ScanSummary>();
                 auto* req = m->mutable_request();
                 req->set_type(Custom);
                 req->mutable_opts();  // present, both switches off
                 req->add_location("/Users");
                 req->add_location("/Applications");
                 (*req->mutable_meta())["scheduled-scan"] = "true";
                 (*req->mutable_meta())["scanId"] = "nightly";
                 m->set_start(1700000000);
                 m->set_end(1700000125);
                 // Matches the two times above: 1700000125 - 1700000000 = 125.
                 m->set_duration(125);
                 m->set_defversion("2024.05.01.7");
                 (*m->mutable_stats())[10] = 1;
                 (*m->mutable_stats())[2] = 5000;
                 (*m->mutable_stats())[0] = 0;
                 (*m->mutable_threats())[2] = 3;
                 (*m->mutable_actions())[4] = 2;
                 (*m->mutable_actions())[-1] = 1;
                 return m;
               }});
  s.push_back({"scan_create_request_unknown_type", [] {
                 auto m = std::make_unique<ScanCreateRequest>();
                 // The cast puts the bare number 3 in the field without going through an
                 // enumerator name; it must be stored and read back as 3.
                 m->set_type(static_cast<ScanType>(3));
                 return m;
               }});
  s.push_back({"scheduled_scan", [] {
                 auto m = std::make_unique<ScheduledScan>();
                 m->mutable_id()->set_type(Quick);  // zero type, empty name: {}
                 m->mutable_schedule()->add_day("Monday");
                 // The differing capitals are deliberate data: strings are stored as given, and
                 // the list keeps the order in which days were added.
                 m->mutable_schedule()->add_day("friday");
                 m->mutable_schedule()->set_hour(23);
                 m->mutable_opts()->set_triggerfull(true);
                 m->set_enabled(true);
                 return m;
               }});
  // Nests messages two levels below the top, with enumerations inside them, so the golden file
  // covers deeper indentation.
  s.push_back({"scheduled_scan_info", [] {
                 auto m = std::make_unique<ScheduledScanInfo>();
                 auto* next = m->mutable_next();
                 next->mutable_id()->set_type(Full);
                 next->mutable_id()->set_name("weekly");
                 next->set_at(1700003600);
                 auto* cur = m->mutable_current();
                 cur->set_state(ScheduledScanInfo::Running);
                 // This id is a string, so it is stored in quotes even though it looks like a
                 // hexadecimal number.
                 cur->mutable_scan()->set_id("7fffffffffffffff");
                 cur->mutable_status()->set_stage(ScheduledScanInfo::Filesystem);
                 cur->mutable_status()->set_progress(50);
                 return m;
               }});
  s.push_back({"quarantine_entry", [] {
                 auto m = std::make_unique<QuarantineEntry>();
                 m->set_entryid("q-1");
                 m->set_addedat(1700000000);
                 m->set_threat("EICAR-Test-File");
                 m->set_object("/tmp/eicar.com");
                 m->set_size(68);
                 (*m->mutable_meta())["type"] = "text/plain";
                 return m;
               }});
  s.push_back({"activity_event", [] {
                 auto m = std::make_unique<ActivityEvent>();
                 m->mutable_observer()->set_kind(ActivityEvent::SchScanOp);
                 m->mutable_observer()->set_id("Quick");
                 m->set_action(ActivityEvent::Changed);
                 m->set_completion(ActivityEvent::Notify);
                 m->mutable_source()->set_kind(ActivityEvent::ScheduleScan);
                 m->mutable_source()->set_id("Quick");
                 // Only the kind is set, so the target is stored without an id, unlike the
                 // observer and source.
                 m->mutable_target()->set_kind(ActivityEvent::Report);
                 (*m->mutable_data())["scanStage"] = "Filesystem";
                 (*m->mutable_data())["scanProgress"] = "10";
                 m->set_at(1700000000);
                 return m;
               }});
  // Both setters receive zero values, so the message equals an untouched one and is stored as {}.
  s.push_back({"ap_options_zero", [] {
                 auto m = std::make_unique<ApOptions>();
                 m->set_primaryaction(Skip);
                 m->set_notifyon(false);
                 return m;
               }});
  s.push_back({"ap_event", [] {
                 auto m = std::make_unique<ApEvent>();
                 m->set_id("681a3c1f0e2b4fff");
                 m->set_at(1700000000);
                 m->set_by("pid:4242");
                 m->set_object("/Users/a/Downloads/x.zip");
                 m->set_type(Process);  // zero: left out
                 m->set_threat("Trojan.Generic");
                 m->set_action(Skip);   // zero: left out
                 (*m->mutable_meta())["pid"] = "4242";
                 (*m->mutable_meta())["rem_at"] = "1700000001";
                 m->set_threatcategory(3);
                 m->set_defversion("2024.05.01.7");
                 return m;
               }});
  s.push_back({"permissions_response", [] {
                 auto m = std::make_unique<PermissionsResponse>();
                 m->add_permissions(ScanRun);
                 m->add_permissions(ScheduledScanActions);
                 // A number cast into a list of enumerations: the list is stored as an array of
                 // bare numbers, with 12 as its last element.
                 m->add_permissions(static_cast<Permission>(12));
                 return m;
               }});
  s.push_back({"package_updates_response", [] {
                 auto m = std::make_unique<PackageUpdatesResponse>();
                 m->add_updates()->set_id("agent");
                 // Goes back to the element added just before; index 0 is valid only after that
                 // first add_updates call.
                 m->mutable_updates(0)->set_version("1.2.3.45");
                 // An empty list element is stored as {}, not skipped, so the list reads back with
                 // two entries.
                 m->add_updates();
                 return m;
               }});
  return s;
}

// TAVRO_SERVICES_TESTDATA has to be defined as a string when this header is compiled. `file` may
// contain a subdirectory, as in "json/empty.json".
inline std::string GoldenPath(const std::string& file) {
  return std::string(TAVRO_SERVICES_TESTDATA) + "/" + file;
}

// The golden file's content; with TAVRO_UPDATE_GOLDEN=1 set, writes `got`
// into it first.
inline std::string Golden(const std::string& file, const std::string& got) {
  const std::string path = GoldenPath(file);
  // Only the exact value "1" turns updating on; "0", "true" or an empty value leaves the files as
  // they are.
  if (const char* u = std::getenv("TAVRO_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the same file is opened for reading below. Naming it would keep it open and could leave the
    // text unwritten at that point.
    std::ofstream(path, std::ios::binary) << got;
  }
  // Binary mode on both sides keeps line ends byte for byte, as the comparison is exact.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty result rather than an error. The caller's
  // comparison then fails, since even an empty message is stored as "{}" and a newline.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavro::services::testing
