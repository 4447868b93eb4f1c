/*
 * Tests the service against a loadable library under TAVRO_LIB_DIR and against FakeQuarLib, which
 * ServiceOptions::load slips in to script statuses and record calls. The fixture supplies a
 * scratch folder, an in-memory log and a clock that tests set by hand. Tests on the loadable
 * library mostly go through Open and Add. Tests that steer the fake keep a bare pointer to it,
 * which is valid only while the service has the library loaded.
 */
#include "core/quarantine/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "core/quarantine/fake_quar_lib.h"

namespace tavro::quarantine {
namespace {

namespace fs = std::filesystem;

std::string LibPath() { return std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib"; }

using base::testing::ReadFile;
using base::testing::WriteFile;

// Stand-in for the platform's kind detection where a test needs one.
base::Result<FileKind> PdfKind(int fd) {
  char head[5] = {};
  if (::read(fd, head, sizeof head) != 5) return base::Error::New("EOF");
  // head has no terminator, so the comparison string is built with an explicit length of 5.
  if (std::string(head, 5) == "%PDF-") return FileKind{"pdf", "application/pdf"};
  return base::Error::New("unknown kind");
}

// Starts with the five bytes that PdfKind looks for.
constexpr const char* kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";

class QuarantineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<log::MemoryWriter>();
    logger_ = log::Logger(writer_, {});
  }
  void TearDown() override {
    // Destroyed here, while the clock, the log and the scratch folder it uses still exist.
    svc_.reset();
  }

  Config MakeConfig() const {
    Config c;
    c.sdk.lib = LibPath();
    // Only named, not created, so New has to make the folder unless a test does so first.
    c.folder = dir_ + "/qdb";
    return c;
  }

  void Open() {
    ServiceOptions opts;  // the platform layer tells the kinds
    opts.clock = &clock_;
    auto r = Service::New(MakeConfig(), logger_, opts);
    // A failing ASSERT leaves only Open, not the test that called it, and svc_ then keeps its
    // former value.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    svc_ = std::move(r.value());
  }

  // A file in the scratch folder, quarantined; its entry id.
  std::string Add(const std::string& name, const std::string& data, const std::string& threat = "EICAR") {
    std::string path = dir_ + "/" + name;
    WriteFile(path, data);
    auto id = svc_->Quarantine(path, threat);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string. A failed add gives an empty id.
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : "";
  }

  // Declared before dir_, whose initialiser reads its path.
  base::testing::TempDir tmp_{"quarsvc"};
  std::string dir_ = tmp_.path();
  std::shared_ptr<log::MemoryWriter> writer_;
  log::Logger logger_;
  base::FakeClock clock_;
  std::unique_ptr<Service> svc_;
};

TEST_F(QuarantineServiceTest, CreatesTheFolderOwnerOnly) {
  Open();
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/qdb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(writer_->Text().find("\"msg\":\"created\""), std::string::npos);
}

TEST_F(QuarantineServiceTest, FolderErrors) {
  // Counts the loader's calls. It must still be zero at the end, which shows that both folder
  // errors come before any library is loaded.
  int loads = 0;
  ServiceOptions opts;
  opts.load = [&](const std::string& path) -> std::unique_ptr<QuarLib> {
    ++loads;
    return std::make_unique<FakeQuarLib>();
  };
  Config c = MakeConfig();

  // The parent is missing too, and New creates one level only, so the mkdir error comes back with
  // the path in its text.
  c.folder = dir_ + "/missing/qdb";
  auto r = Service::New(c, logger_, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "mkdir " + c.folder + ": no such file or directory");

  // A plain file stands where the folder should be.
  c.folder = dir_ + "/file";
  WriteFile(c.folder, "x");
  r = Service::New(c, logger_, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid quarantine folder");
  EXPECT_EQ(loads, 0);
}

TEST_F(QuarantineServiceTest, LibraryMissingOrIncomplete) {
  Config c = MakeConfig();
  // The first path names no file, the second a different library; New must answer both with the
  // same error.
  for (const std::string& lib : {dir_ + "/nope.dylib", std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib"}) {
    c.sdk.lib = lib;
    auto r = Service::New(c, logger_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "failed to load quarantine library");
  }
  // The cause is logged by the library's own logger, which New tags with "quarsdk", while the
  // caller gets the shorter error text.
  EXPECT_NE(writer_->Text().find("\"comp\":\"quarsdk\""), std::string::npos);
  EXPECT_NE(writer_->Text().find("\"msg\":\"failed to load quarantine lib\""), std::string::npos);

  std::string asked;
  ServiceOptions opts;
  opts.load = [&](const std::string& path) -> std::unique_ptr<QuarLib> {
    asked = path;
    return nullptr;
  };
  // An empty name in the configuration must reach the loader as kDefaultLibrary. The loader
  // returns null, so New stops there and no store is opened.
  c.sdk.lib = "";
  EXPECT_FALSE(Service::New(c, logger_, opts).ok());
  EXPECT_EQ(asked, "libqxquar.dylib");
}

TEST_F(QuarantineServiceTest, StoreCreationFailures) {
  struct Case {
    QUAR_STATUS create, option;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string folder = dir_ + "/qdb";
  // The first case fails when the store is created, the second when an option is set. The status
  // of the failing step is the number in the error text.
  for (const Case& c : std::vector<Case>{
           {5, 0, "create failed (5)", {"CreateEx"}},
           {0, 22, "create failed (22)", {"CreateEx", "SetStringOption 1 " + folder, "Delete"}},
       }) {
    FakeQuarLib* fake = nullptr;
    std::vector<std::string> calls;
    ServiceOptions opts;
    opts.load = [&](const std::string&) -> std::unique_ptr<QuarLib> {
      auto f = std::make_unique<FakeQuarLib>();
      f->create_status = c.create;
      f->option_status = c.option;
      fake = f.get();
      return f;
    };
    auto r = Service::New(MakeConfig(), logger_, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    (void)fake;  // unloaded with the failure: its calls are gone with it
  }
}

TEST_F(QuarantineServiceTest, StoreGetsItsFileSizeLimit) {
  // A positive configured limit wins over the scanner's, so 1234 beats 5000. With neither set the
  // limit is 1073741824 bytes, which is 1 GiB, and a configured -1 counts as not set.
  struct Case {
    int64_t configured, scanner;
    std::string sent;
  } cases[] = {
      {0, 0, "1073741824"},
      {0, 5000, "5000"},
      {1234, 5000, "1234"},
      {-1, 0, "1073741824"},
  };
  const std::string folder = dir_ + "/qdb";
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    ServiceOptions opts;
    opts.scanner_max_file_size = c.scanner;
    opts.load = [&](const std::string&) -> std::unique_ptr<QuarLib> {
      // The fake is destroyed with the library, so this one hands its call list over in its
      // destructor, the last moment it can be read.
      struct Recording : FakeQuarLib {
        std::vector<std::string>* out;
        // Inside the class, `calls` is the fake's own member and not the test's local vector of
        // the same name.
        ~Recording() override { *out = calls; }
      };
      auto f = std::make_unique<Recording>();
      f->out = &calls;
      return f;
    };
    Config config = MakeConfig();
    config.max_file_size = c.configured;
    auto r = Service::New(config, logger_, opts);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Destroying the service unloads the library, which destroys the fake and fills `calls`;
    // before this line the vector is empty.
    r.value().reset();
    ASSERT_GE(calls.size(), 3u);
    // Option 1 carries the folder and is set within GoQuarCreate, so the size limit is the second
    // option the library sees.
    EXPECT_EQ(calls[1], "SetStringOption 1 " + folder);
    EXPECT_EQ(calls[2], "SetStringOption 2 " + c.sent) << c.configured << " " << c.scanner;
  }

  // A store that refuses the limit is not used.
  std::vector<std::string> calls;
  ServiceOptions opts;
  opts.load = [&](const std::string&) -> std::unique_ptr<QuarLib> {
    struct Recording : FakeQuarLib {
      std::vector<std::string>* out;
      ~Recording() override { *out = calls; }
    };
    auto f = std::make_unique<Recording>();
    f->out = &calls;
    // Refuses just the size limit, so the store has been created and its folder option accepted
    // when New fails.
    f->option_statuses[QUAR_OPT_MAX_STORAGE] = 22;
    return f;
  };
  auto r = Service::New(MakeConfig(), logger_, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "create failed (22)");
  // The closing Delete shows that New gives the handle back before it unloads the library.
  EXPECT_EQ(calls, (std::vector<std::string>{"CreateEx", "SetStringOption 1 " + folder,
                                             "SetStringOption 2 1073741824", "Delete"}));
}

// A sparse file takes no space where it is, but its copy would take its
// whole apparent size: it is refused before anything is copied, with an
// error that says so, and stays where it is.
TEST_F(QuarantineServiceTest, SparseFileAboveTheLimitIsRefused) {
  ServiceOptions opts;
  // The limit is 1048576 bytes (1 MiB), far below the 1073741824 bytes (1 GiB) that the file is
  // grown to.
  opts.scanner_max_file_size = 1 << 20;
  auto r = Service::New(MakeConfig(), logger_, opts);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  svc_ = std::move(r.value());
  const std::string path = dir_ + "/sparse";
  WriteFile(path, "");
  // Extending an empty file writes no data, so on a file system with sparse files the test needs
  // no gigabyte of disk.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);

  auto id = svc_->Quarantine(path, "EICAR");
  ASSERT_FALSE(id.ok());
  // The longer text wraps the listed error, so callers that test with Is are not affected by the
  // added sizes.
  EXPECT_TRUE(id.error().Is(FmtError(QUAR_E_MAX_STORAGE)));
  EXPECT_EQ(id.error().Text(),
            "maximum storage exceeded: file of 1073741824 bytes is above the quarantine's limit of "
            "1048576 bytes");
  EXPECT_EQ(fs::file_size(path), uintmax_t{1} << 30);
  int entries = 0;
  // An empty base::Error tests false, so EXPECT_FALSE around a call means that it succeeded.
  EXPECT_FALSE(svc_->Walk([&](const Entry&) {
    ++entries;
    return base::Error();
  }));
  EXPECT_EQ(entries, 0);
  // Nothing but .qxkey may lie in the store folder, so no part of the refused file was left
  // behind.
  for (const auto& e : fs::directory_iterator(dir_ + "/qdb")) {
    EXPECT_EQ(e.path().filename(), ".qxkey");
  }
  // A file within the limit is still taken.
  Add("small", "payload");
}

TEST_F(QuarantineServiceTest, ExistingFolderThatWasNotPrivateIsWarnedAboutAndTakenBack) {
  const std::string folder = dir_ + "/qdb";
  // First round: a folder that is already 0700 and belongs to the test's user must bring no
  // warning.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  Open();
  // Closes the first store, so that the second Open finds the same folder with its loosened mode.
  svc_.reset();
  EXPECT_EQ(writer_->Text().find("not private"), std::string::npos);

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  Open();
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // New itself only logs the wrong mode and changes nothing, so it is the library that sets the
  // folder back to 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string text = writer_->Text();
  EXPECT_NE(text.find("\"lvl\":\"warn\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"quarantine folder was not private\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"mode\":\"0755\""), std::string::npos) << text;
}

TEST_F(QuarantineServiceTest, AddMovesTheFileWithItsMetadata) {
  Open();
  const std::string pdf = dir_ + "/doc.pdf";
  std::string id = Add("doc.pdf", kPdf, "Exploit.PDF");
  ASSERT_EQ(id.size(), 32u);
  // The file is moved, not copied, so nothing may remain at the old path.
  EXPECT_FALSE(fs::exists(pdf));

  auto e = svc_->Get(id);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Id, id);
  EXPECT_EQ(e->Path, pdf);
  EXPECT_EQ(e->ThreatName, "Exploit.PDF");
  // The 3 is the constant that Add passes to GoQuarAddFile.
  EXPECT_EQ(e->ScanStatus, 3);
  EXPECT_EQ(e->FileSize, static_cast<int64_t>(std::string(kPdf).size()));
  EXPECT_EQ(e->MetaJson, R"({"ext":"pdf","type":"application/pdf"})");
  // The library stamps the entry and clock_ has no part in it, so the stamp is held against the
  // real time, with five seconds of slack.
  EXPECT_LE(std::abs(e->Timestamp.Unix() - time(nullptr)), 5);

  // Whatever the platform layer tells; a file it cannot read from gives "{}".
  struct Case {
    std::string name, data, meta;
  };
  for (const Case& c : std::vector<Case>{
           {"data.bin", std::string("\x01\x02\x03\x04\x05\x06", 6), R"({"ext":"bin","type":"application/octet-stream"})"},
           {"empty", "", "{}"}}) {
    std::string id = Add(c.name, c.data);
    EXPECT_EQ(svc_->Get(id)->MetaJson, c.meta) << c.name;
  }
}

TEST_F(QuarantineServiceTest, MetadataWithoutKindDetection) {
  const std::string path = dir_ + "/doc.pdf";
  WriteFile(path, kPdf);
  // Metadata is static and needs no store, so this test never calls Open.
  EXPECT_EQ(Quarantine::Metadata(path, PdfKind), R"({"ext":"pdf","type":"application/pdf"})");
  EXPECT_EQ(Quarantine::Metadata(path, nullptr), "{}");
  EXPECT_EQ(Quarantine::Metadata(dir_ + "/missing", PdfKind), "{}");
  // A directory can be opened for reading, so here it is the regular-file check that gives the
  // empty object.
  EXPECT_EQ(Quarantine::Metadata(dir_, PdfKind), "{}");
  // A FIFO in the file's place does not block the caller.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Quarantine::Metadata(fifo, PdfKind), "{}");
  // Texts are JSON-escaped.
  auto odd = [](int) -> base::Result<FileKind> { return FileKind{"a\"b", "x\\y"}; };
  // The quote and the backslash each gain one backslash; the raw string shows the JSON exactly as
  // it is stored.
  EXPECT_EQ(Quarantine::Metadata(path, odd), R"({"ext":"a\"b","type":"x\\y"})");
}

TEST_F(QuarantineServiceTest, AddRefusals) {
  Open();
  auto r = svc_->Quarantine(dir_ + "/missing", "T");
  ASSERT_FALSE(r.ok());
  // Metadata passes over the missing file in silence, so this text comes from the status of the
  // add call, 7 in FmtError's list.
  EXPECT_EQ(r.error().Text(), "path not found");
  // A symbolic link is not followed into its target.
  WriteFile(dir_ + "/target", "data");
  fs::create_symlink(dir_ + "/target", dir_ + "/link");
  EXPECT_FALSE(svc_->Quarantine(dir_ + "/link", "T").ok());
  EXPECT_TRUE(fs::exists(dir_ + "/target"));
}

TEST_F(QuarantineServiceTest, WalkListsEveryEntry) {
  Open();
  int visits = 0;
  // An empty store is a clean end of the enumeration, not an error, and the visitor is not called.
  EXPECT_FALSE(svc_->Walk([&](const Entry&) { ++visits; return base::Error(); }));
  EXPECT_EQ(visits, 0);

  // Ids map to paths, so the comparison below does not depend on the order in which the store
  // lists its entries.
  std::map<std::string, std::string> want;
  for (int i = 0; i < 3; ++i) {
    std::string name = "f" + std::to_string(i);
    want[Add(name, "content " + name)] = dir_ + "/" + name;
  }
  std::map<std::string, std::string> got;
  ASSERT_FALSE(svc_->Walk([&](const Entry& e) {
    got[e.Id] = e.Path;
    return base::Error();
  }));
  EXPECT_EQ(got, want);
}

TEST_F(QuarantineServiceTest, WalkStopsAtTheVisitorsError) {
  Open();
  for (int i = 0; i < 3; ++i) Add("f" + std::to_string(i), "x");
  int visits = 0;
  const base::Error stop = base::Error::New("stop here");
  // The error comes on the second of three entries, so a count of 2 proves that the third was not
  // visited.
  base::Error err = svc_->Walk([&](const Entry&) { return ++visits == 2 ? stop : base::Error(); });
  // Walk hands back the visitor's own error value, not one made from a library status.
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(visits, 2);
  // Visitor errors are logged under the same message as failures of the enumeration itself.
  EXPECT_NE(writer_->Text().find("\"msg\":\"next entry\""), std::string::npos);
  EXPECT_NE(writer_->Text().find("stop here"), std::string::npos);
}

TEST_F(QuarantineServiceTest, RestoreCopyRemove) {
  Open();
  const std::string path = dir_ + "/victim";
  std::string id = Add("victim", "infected bytes");

  // Copy keeps the entry; an existing destination is never overwritten.
  ASSERT_FALSE(svc_->Copy(id, dir_ + "/copy"));
  EXPECT_EQ(ReadFile(dir_ + "/copy"), "infected bytes");
  base::Error err = svc_->Copy(id, dir_ + "/copy");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "already exists");
  EXPECT_TRUE(svc_->Get(id).ok());

  // Restore puts the file back and drops the entry.
  ASSERT_FALSE(svc_->Restore(id, path));
  // The earlier add moved the file away, so these bytes can only have come out of the store.
  EXPECT_EQ(ReadFile(path), "infected bytes");
  auto gone = svc_->Get(id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "path not found");

  // Remove deletes the entry and leaves its former path alone.
  std::string id2 = Add("second", "more");
  // Remove passes the entry's old path to the library as the destination. A new file waits there
  // to show that the delete flag leaves it alone.
  WriteFile(dir_ + "/second", "new file at the old place");
  ASSERT_FALSE(svc_->Remove(id2));
  EXPECT_FALSE(svc_->Get(id2).ok());
  EXPECT_EQ(ReadFile(dir_ + "/second"), "new file at the old place");
}

TEST_F(QuarantineServiceTest, UnknownAndMalformedIds) {
  Open();
  std::string id = Add("keep", "x");
  struct Case {
    std::string id;
    std::string error;
  };
  // Every id that names no entry reads the same, in words.
  for (const Case& c : std::vector<Case>{{"0123456789abcdef0123456789abcdef", "path not found"},
                                         {"../../etc/passwd", "path not found"},
                                         {"a/b", "path not found"},
                                         {"not-an-id", "path not found"},
                                         {"", "path not found"}}) {
    base::Error err = svc_->Remove(c.id);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.Text(), c.error) << c.id;
    // Remove fails in its lookup through Get, while Restore goes straight to the restore call;
    // both ways must lead to the same text.
    EXPECT_EQ(svc_->Restore(c.id, dir_ + "/out").Text(), c.error) << c.id;
  }
  // The bad ids must not have touched the one entry that does exist.
  EXPECT_TRUE(svc_->Get(id).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/out"));
}

TEST_F(QuarantineServiceTest, PruneBoundaries) {
  Open();
  std::string id = Add("old", "x");
  // The entry's own stamp is the reference point, because the library sets it; clock_ is then
  // moved relative to it.
  const base::Time t = svc_->Get(id)->Timestamp;
  const auto age = std::chrono::hours(24);
  std::vector<PrunedItem> items;

  // Stored exactly at the deadline: kept.
  clock_.Set(t.Add(age));
  ASSERT_FALSE(svc_->Prune(age, &items));
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(svc_->Get(id).ok());

  // One second before it: deleted.
  clock_.Set(t.Add(age + std::chrono::seconds(1)));
  // The deadline is now t plus one second, so the entry stored at t lies strictly before it.
  ASSERT_FALSE(svc_->Prune(age, &items));
  EXPECT_EQ(items, (std::vector<PrunedItem>{{id, true}}));
  EXPECT_FALSE(svc_->Get(id).ok());
  EXPECT_NE(writer_->Text().find("\"msg\":\"pruned\""), std::string::npos);

  // Empty store: nothing, no error.
  items.clear();
  // With an age of zero, each entry older than the clock's time would go, so an empty list means
  // that there was nothing left to delete.
  ASSERT_FALSE(svc_->Prune(std::chrono::nanoseconds(0), &items));
  EXPECT_TRUE(items.empty());
}

TEST_F(QuarantineServiceTest, PruneDeletesOnlyOlderEntriesAndContinuesOnFailure) {
  FakeQuarLib* fake = nullptr;
  ServiceOptions opts;
  opts.clock = &clock_;
  opts.load = [&](const std::string&) -> std::unique_ptr<QuarLib> {
    auto f = std::make_unique<FakeQuarLib>();
    fake = f.get();
    return f;
  };
  auto r = Service::New(MakeConfig(), logger_, opts);
  ASSERT_TRUE(r.ok());
  // Ten seconds old against a limit of five: the record lies before the deadline and is due for
  // deletion.
  fake->record.quarantineTime = clock_.Now().Unix() - 10;
  // Two steps succeed and deliver the scripted record, so Prune tries two deletions, and both fail
  // through restore_status.
  fake->next_statuses = {QUAR_OK, QUAR_OK};
  fake->restore_status = QUAR_E_CANNOT_DELETE;
  std::vector<PrunedItem> items;
  // A deletion that fails is not an error of Prune: the walk goes on to the second entry and the
  // outcome shows in the items.
  ASSERT_FALSE((*r)->Prune(std::chrono::seconds(5), &items));
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].Outcome);
  EXPECT_NE(writer_->Text().find("\"msg\":\"prune failed\""), std::string::npos);
  EXPECT_NE(writer_->Text().find("cannot delete"), std::string::npos);
}

TEST_F(QuarantineServiceTest, EnumerationFailures) {
  FakeQuarLib* fake = nullptr;
  ServiceOptions opts;
  opts.clock = &clock_;
  opts.load = [&](const std::string&) -> std::unique_ptr<QuarLib> {
    auto f = std::make_unique<FakeQuarLib>();
    fake = f.get();
    return f;
  };
  auto r = Service::New(MakeConfig(), logger_, opts);
  ASSERT_TRUE(r.ok());
  // The first star opens the Result, the second the unique_ptr inside it.
  Service& svc = **r;

  fake->record.quarantineTime = 0;
  // The first step delivers an entry, the second fails, so the walk breaks off halfway.
  fake->next_statuses = {QUAR_OK, QUAR_E_IO};
  std::vector<PrunedItem> items;
  base::Error err = svc.Prune(std::chrono::seconds(1), &items);
  EXPECT_EQ(err.Text(), "io error");
  EXPECT_EQ(items.size(), 1u);  // gathered before the failure
  // The enumeration is closed even though it ended in an error.
  EXPECT_EQ(fake->calls.back(), "EnumDelete");

  fake->enum_create_status = 2;
  fake->calls.clear();
  err = svc.Walk([](const Entry&) { return base::Error(); });
  EXPECT_EQ(err.Text(), "enum create failed (2)");
  // A failed create leaves no enumeration behind, so no EnumDelete may follow.
  EXPECT_EQ(fake->calls, std::vector<std::string>{"EnumCreate"});

  // Code 9 is not among the listed ones, so the numbered text comes out.
  fake->add_status = 9;
  auto id = svc.Quarantine(dir_ + "/x", "T");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text(), "error 9");
}

TEST_F(QuarantineServiceTest, AddHandsTheMetadataToTheStore) {
  FakeQuarLib* fake = nullptr;
  ServiceOptions opts;
  opts.file_kind = PdfKind;
  opts.load = [&](const std::string&) -> std::unique_ptr<QuarLib> {
    auto f = std::make_unique<FakeQuarLib>();
    fake = f.get();
    return f;
  };
  auto r = Service::New(MakeConfig(), logger_, opts);
  ASSERT_TRUE(r.ok());
  WriteFile(dir_ + "/d.pdf", kPdf);
  // Drops the calls made while the store was opened, so that only those of the add are compared.
  fake->calls.clear();
  auto id = (*r)->Quarantine(dir_ + "/d.pdf", "Threat");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "00112233445566778899aabbccddeeff");
  // The order is part of the check: the metadata is set under the id from the new record, and the
  // record is released last.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{
                             "AddFile " + dir_ + "/d.pdf Threat 3 0",
                             R"(SetExtraData 00112233445566778899aabbccddeeff {"ext":"pdf","type":"application/pdf"})",
                             "ReleaseData"}));
}

TEST_F(QuarantineServiceTest, AfterCloseEveryCallFails) {
  Open();
  std::string id = Add("f", "x");
  svc_->Close();
  svc_->Close();  // second close does nothing
  // Code 10 is the bridge's status once the library is gone. FmtError does not list it, so it
  // reads as a number.
  EXPECT_EQ(svc_->Get(id).error().Text(), "error 10");
  // Walk builds this text itself when the enumeration cannot start, hence the different form for
  // the same code.
  EXPECT_EQ(svc_->Walk([](const Entry&) { return base::Error(); }).Text(), "enum create failed (10)");
  EXPECT_EQ(svc_->Quarantine(dir_ + "/f", "T").error().Text(), "error 10");
  EXPECT_EQ(svc_->Restore(id, dir_ + "/out").Text(), "error 10");
  const std::string log = writer_->Text();
  // Compares positions in the log text, so "closing" has to be written before "closed".
  EXPECT_LT(log.find("\"msg\":\"closing\""), log.find("\"msg\":\"closed\""));
}

TEST(QuarantineErrorTest, CodesAndTexts) {
  // The last three codes are not listed, which also covers a negative one; they must fall through
  // to the numbered text.
  const std::map<int32_t, std::string> want = {
      {1, "not enough space"}, {2, "io error"}, {3, "already exists"}, {4, "cannot delete"},
      {5, "no system resources"}, {7, "path not found"}, {13, "access denied"},
      {20, "maximum storage exceeded"}, {21, "insufficient privileges"}, {9, "error 9"},
      {10, "error 10"}, {-1, "error -1"}};
  for (const auto& [code, text] : want) {
    EXPECT_EQ(FmtError(code).Text(), text) << code;
  }
  // One value per listed code.
  EXPECT_TRUE(FmtError(3).Is(FmtError(3)));
  // Equal texts are not enough for Is: each call for an unlisted code makes a new error, so
  // callers cannot match such codes this way.
  EXPECT_FALSE(FmtError(9).Is(FmtError(9)));
}

}  // namespace
}  // namespace tavro::quarantine
