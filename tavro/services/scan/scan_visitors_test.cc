#include "tavro/services/scan/scan_visitors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "compat/processes.h"

namespace tavro::services {
namespace {

using ::services::ScanEvent;

scan::ObjectStatus Object(int64_t status, int64_t threat = -1, std::string name = "",
                          bool disinfectable = true) {
  scan::ObjectStatus o;
  o.status.value = status;
  o.threat.value = threat;
  o.threat_name = std::move(name);
  o.disinfectable = disinfectable;
  return o;
}

// A file, a cache whose clock stands well after the file was written (so a
// clean result is kept), and a visitor that records every event it sends.
class FsVisitorTest : public ::testing::Test {
 protected:
  FsVisitorTest()
      : clock_(base::Time::FromUnix(::time(nullptr) + 60, 0)),
        cache_(CleanCacheType::kRealTime, 1000, clock_) {}

  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir_.Write(name, content);
    EXPECT_EQ(::stat(p.c_str(), &st_), 0);
    return p;
  }

  FsScanVisitor Visitor(::services::ScanAction action) {
    return FsScanVisitor(0, action, &cache_, [this](const ScanEvent& e) { events_.push_back(e); });
  }

  // One file through the visitor as the scan service drives it; the engine
  // codes it returned, or nothing when the cache answered.
  std::vector<int> Scan(FsScanVisitor& v, const std::string& path, const std::vector<scan::ObjectStatus>& objects) {
    std::vector<int> codes;
    if (!v.OnFileStart(path, st_, 50)) return codes;
    for (const auto& o : objects) codes.push_back(v.OnObjectAction(path, o));
    v.OnFileComplete(path, st_);
    return codes;
  }

  base::testing::TempDir dir_;
  base::FakeClock clock_;
  CleanFileCache cache_;
  struct stat st_ {};
  std::vector<ScanEvent> events_;
};

TEST_F(FsVisitorTest, ObjectResultsShapeTheFileEvent) {
  struct Case {
    const char* name;
    std::vector<scan::ObjectStatus> objects;
    ::services::ScanStatus status;
    ::services::ScanActionResult result;
    std::string threat;  // as joined by the visitor (names in sorted order)
    bool can_disinfect;
  } cases[] = {
      {"clean", {Object(1)}, ::services::Clean, ::services::Success, "", false},
      {"infected", {Object(3, 0, "EICAR")}, ::services::Infected, ::services::Success, "EICAR", true},
      {"same name twice", {Object(3, 0, "A"), Object(3, 0, "A")}, ::services::Infected, ::services::Success, "A", true},
      {"two names", {Object(3, 0, "B"), Object(3, 0, "A", false)}, ::services::Infected, ::services::Success, "A,B", false},
      {"unnamed takes the kind's name", {Object(3, 1)}, ::services::Infected, ::services::Success, "Spyware", true},
      {"pup is suspicious", {Object(3, 6, "P")}, ::services::Suspicious, ::services::Success, "P", true},
      {"archbomb ignored", {Object(3, 7, "Bomb")}, ::services::Clean, ::services::Success, "", false},
      {"failed", {Object(0)}, ::services::Clean, ::services::Failed, "", false},
      {"password protected", {Object(10)}, ::services::Clean, ::services::Success, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    std::string p = File(std::string(c.name) + ".bin", std::string("content of ") + c.name);
    FsScanVisitor v = Visitor(::services::Skip);
    std::vector<int> codes = Scan(v, p, c.objects);
    ASSERT_EQ(events_.size(), 1u);
    const ScanEvent& e = events_[0];
    EXPECT_EQ(e.object(), p);
    EXPECT_EQ(e.type(), ::services::File);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.result(), c.result);
    EXPECT_EQ(e.threat(), c.threat);
    EXPECT_EQ(e.candisinfect(), c.can_disinfect);
    EXPECT_EQ(e.progress(), 50);
    for (int code : codes) EXPECT_EQ(code, 1);
  }
}

TEST_F(FsVisitorTest, EngineActionFollowsTheScanAction) {
  struct Case {
    ::services::ScanAction action;
    int64_t status;
    int code;
  } cases[] = {
      {::services::Disinfect, 3, 10}, {::services::Disinfect, 0, 2}, {::services::Disinfect, 8, 2},
      {::services::Disinfect, static_cast<int32_t>(0x80001000u), 2}, {::services::Delete, 3, 5},
      {::services::Delete, 0, 5},     {::services::Quarantine, 3, 1}, {::services::Prompt, 3, 1},
      {::services::Exclude, 3, 1},    {::services::Skip, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.action << "/" << c.status);
    std::string p = File("f", "x");
    FsScanVisitor v = Visitor(c.action);
    std::vector<int> codes = Scan(v, p, {Object(c.status, 0, c.status == 3 ? "T" : "")});
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], c.code);
  }
}

TEST_F(FsVisitorTest, ACleanFileIsLearntAndTheNextScanSkipsIt) {
  std::string p = File("clean.txt", "nothing to see");
  FsScanVisitor v = Visitor(::services::Skip);
  EXPECT_EQ(Scan(v, p, {Object(1)}).size(), 1u);
  const int64_t hits = CleanCacheHits().load();
  // The hit is one clean file event, without options, objects or completion.
  EXPECT_TRUE(Scan(v, p, {Object(3, 0, "never asked")}).empty());
  EXPECT_EQ(CleanCacheHits().load(), hits + 1);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].status(), ::services::Clean);
  EXPECT_EQ(events_[1].result(), ::services::Success);
  EXPECT_NE(events_[0].id(), events_[1].id());
}

// A lookup the caller made already is used while the file is unchanged (here
// one made too soon after the write to be learnt, so learning shows which
// lookup was used), and ignored once the file has changed.
TEST_F(FsVisitorTest, ACallersLookupIsUsedOnlyForTheFileItLookedAt) {
  std::string p = File("known.txt", "looked at before the scan");
  base::FakeClock early(base::Time::FromUnix(st_.st_mtim.tv_sec, st_.st_mtim.tv_nsec));
  CleanFileCache cache(CleanCacheType::kRealTime, 1000, early);
  auto visitor = [&] { return FsScanVisitor(0, ::services::Skip, &cache, [](const ScanEvent&) {}); };
  CleanCacheLookup soon = cache.Get(p, st_);
  ASSERT_TRUE(soon.token.has_value());
  early.Set(base::Time::FromUnix(::time(nullptr) + 60, 0));

  FsScanVisitor v = visitor();
  v.KnownMiss(p, *soon.token);
  EXPECT_TRUE(v.OnFileStart(p, st_, 0));
  v.OnFileComplete(p, st_);
  EXPECT_FALSE(cache.Get(p, st_).hit) << "the visitor looked the file up again";

  // The file changed since that lookup: the visitor looks it up itself.
  std::string q = File("known.txt", "rewritten since");
  FsScanVisitor w = visitor();
  w.KnownMiss(q, *soon.token);
  EXPECT_TRUE(w.OnFileStart(q, st_, 0));
  w.OnFileComplete(q, st_);
  EXPECT_TRUE(cache.Get(q, st_).hit);
}

// A small file is read once: the engine gets the descriptor its content key
// was read from. A file put in its place, or a write to it, before the scan
// ends keeps anything from being learnt: the bytes hashed must be the bytes
// judged.
TEST_F(FsVisitorTest, TheEngineReadsTheBytesThatWereHashed) {
  auto read_all = [](int fd) {
    std::string out(100, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  {
    std::string p = File("once.txt", "hashed and judged");
    FsScanVisitor v = Visitor(::services::Skip);
    ASSERT_TRUE(v.OnFileStart(p, st_, 0));
    scan::OpenedFile f = v.OnOpenedFile();
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(read_all(f.fd), "hashed and judged");
    EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), 0) << "the engine reads from the current offset";
    EXPECT_TRUE(f.stamp.Matches(st_));
    ASSERT_NE(f.read, nullptr);
    *f.read = true;
    EXPECT_FALSE(v.OnOpenedFile().valid()) << "handed out once";
    v.OnFileComplete(p, st_);
    EXPECT_TRUE(cache_.Get(p, st_).hit);
  }
  // The file changes between the lookup and the end of its scan.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string judged;  // what the descriptor reads afterwards
  } cases[] = {
      {"replaced by rename",
       [&](const std::string& p) {
         std::string other = File("other.txt", "other bytes!!!!");
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       },
       "bytes at lookup"},
      {"rewritten in place",
       [&](const std::string& p) {
         usleep(20'000);  // a change time the file system can tell apart
         dir_.Write(p.substr(dir_.path().size() + 1), "bytes at scan!!");
       },
       "bytes at scan!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = File(std::string(c.name) + ".txt", "bytes at lookup");
    const struct stat first = st_;
    FsScanVisitor v = Visitor(::services::Skip);
    ASSERT_TRUE(v.OnFileStart(p, first, 0));
    scan::OpenedFile f = v.OnOpenedFile();
    ASSERT_TRUE(f.valid());
    c.change(p);
    EXPECT_EQ(read_all(f.fd), c.judged);
    *f.read = true;
    v.OnFileComplete(p, first);
    struct stat now;
    ASSERT_EQ(::stat(p.c_str(), &now), 0);
    EXPECT_FALSE(cache_.Get(p, now).hit) << "the changed file was learnt";
    EXPECT_FALSE(cache_.Get(p, first).hit);
    // Nor are the bytes of the lookup, which the engine may not have judged.
    std::string copy = File(std::string("copy of ") + c.name, "bytes at lookup");
    EXPECT_FALSE(cache_.Get(copy, st_).hit);
  }
}

TEST_F(FsVisitorTest, FailedOrInfectedFilesAreNotLearnt) {
  for (const auto& objects : std::vector<std::vector<scan::ObjectStatus>>{
           {Object(0)}, {Object(10), Object(0)}, {Object(3, 0, "T")}}) {
    std::string p = File("again.bin", "same bytes");
    FsScanVisitor v = Visitor(::services::Skip);
    (void)Scan(v, p, objects);
    EXPECT_TRUE(v.OnFileStart(p, st_, 0)) << "a file whose scan did not show it clean was cached";
  }
}

TEST_F(FsVisitorTest, DetectionCarriesTheFileKind) {
  std::string p = File("doc.pdf", "%PDF-1.4\n" + std::string(100, 'x'));
  FsScanVisitor v = Visitor(::services::Skip);
  (void)Scan(v, p, {Object(3, 0, "T")});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].meta().at("ext"), "pdf");
  EXPECT_FALSE(events_[0].meta().at("type").empty());
}

TEST_F(FsVisitorTest, FoldersAreSkipEventsWithProgressAndTheFilterIsAsked) {
  FsScanVisitor v = Visitor(::services::Delete);
  EXPECT_FALSE(v.OnFilterPath("/x", false));
  v.PathFilter([](std::string_view p, bool) { return p == "/x"; });
  EXPECT_TRUE(v.OnFilterPath("/x", false));
  v.OnFolderStart(dir_.path(), st_, 42);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type(), ::services::Folder);
  EXPECT_EQ(events_[0].action(), ::services::Skip);
  EXPECT_EQ(events_[0].progress(), 42);
}

TEST(SysVisitorTest, OneCleanEventPerProcessAndOneEventPerInfectedObject) {
  platform::SysLayer sys(platform::SysConfig{});
  std::vector<ScanEvent> events;
  scan::ActionCallback cb = NewSysScanVisitor(&sys, ::services::Quarantine,
                                              [&](const ScanEvent& e) { events.push_back(e); });
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(cb(self, Object(1)), 3);
  EXPECT_EQ(cb(self, Object(1)), 3);
  EXPECT_EQ(cb(self, Object(3, 0, "T1")), 3);
  EXPECT_EQ(cb(self, Object(0, 0, "")), 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type(), ::services::Process);
  EXPECT_EQ(events[0].object().rfind(self + " ", 0), 0u) << events[0].object();
  EXPECT_EQ(events[0].action(), ::services::Quarantine);
  EXPECT_EQ(events[1].status(), ::services::Infected);
  EXPECT_EQ(events[1].threat(), "T1");
  EXPECT_EQ(events[2].result(), ::services::Failed);
  EXPECT_NE(events[1].id(), events[2].id());

  // A process that cannot be looked up: no event, the engine still gets 3.
  EXPECT_EQ(cb("999999999", Object(3, 0, "T")), 3);
  EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace tavro::services
