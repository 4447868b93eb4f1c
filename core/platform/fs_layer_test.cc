/*
 * Runs FsLayer against real temporary folder trees and compares the entries it yields, their order
 * and their file information. Most tests start a walk, read the stream to its end and compare the
 * result with a literal list; others cancel the context or drop the stream part way, or change
 * files and filters while the producer thread may be running. Filters passed in run on that
 * producer thread, so what they capture must outlive the stream. The last tests need no walk: they
 * cover lazy information, the named filter table and the quick-scan folder list.
 */
#include "core/platform/fs_layer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/test_util.h"

namespace tavro::platform {
namespace {

// The part of an entry that the expected lists compare; file information is checked separately
// where it matters.
struct Got {
  std::string path;
  bool is_dir;
  bool operator==(const Got&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The closing
// slash marks a folder there and is not part of the path.
void PrintTo(const Got& g, std::ostream* os) { *os << g.path << (g.is_dir ? "/" : ""); }

std::vector<Got> Drain(WalkStream& s) {
  std::vector<Got> out;
  while (auto e = s.Next()) out.push_back({e->Path(), e->IsDir()});
  return out;
}

// root/
//   B/          (folder)
//     x.txt
//   a.txt
//   c/
//     d/
//       e.bin
//   link -> a.txt
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("B/x.txt", "x");
    dir_.Write("a.txt", "a");
    dir_.Write("c/d/e.bin", "e");
    std::filesystem::create_symlink("a.txt", dir_.path() + "/link");
    // A walk that followed links would send the contents of "c" a second time under "dirlink",
    // which the expected lists would show.
    std::filesystem::create_directory_symlink(dir_.path() + "/c", dir_.path() + "/dirlink");
    root_ = dir_.path();
  }
  std::string P(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  testing::TempDir dir_;
  std::string root_;
  base::Context ctx_;
};

// The extra slashes on the root must not show up in any path, as a folder root is cleaned before
// it is walked. Byte order puts capitals first, so "B" comes before "a.txt".
TEST_F(WalkTest, PreOrderByteOrderLinksNotFollowed) {
  FsLayer fs({});
  auto s = fs.Walk(ctx_, root_ + "//");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(Drain(**s), (std::vector<Got>{{P(""), true},
                                          {P("B"), true},
                                          {P("B/x.txt"), false},
                                          {P("a.txt"), false},
                                          {P("c"), true},
                                          {P("c/d"), true},
                                          {P("c/d/e.bin"), false},
                                          {P("dirlink"), false},
                                          {P("link"), false}}));
}

TEST_F(WalkTest, FiltersPrune) {
  struct Case {
    const char* what;
    FilterPath named;
    FilterPath extra;
    std::vector<Got> want;
  };
  // P("c") has no closing slash, so this matches "c" and what lies below it, but not "dirlink",
  // whose own path is elsewhere although it points there.
  auto reject_c = [this](std::string_view p, bool) { return AbsPathInDir(p, P("c")); };
  // Links reach the filter with is_dir false, so this drops "link" and "dirlink" together with the
  // plain files.
  auto reject_files = [](std::string_view, bool is_dir) { return !is_dir; };
  auto reject_root = [this](std::string_view p, bool) { return p == P(""); };
  const Case cases[] = {
      {"folder rejected keeps its subtree out",
       reject_c,
       nullptr,
       {{P(""), true}, {P("B"), true}, {P("B/x.txt"), false}, {P("a.txt"), false}, {P("dirlink"), false},
        {P("link"), false}}},
      {"files rejected keep folders", reject_files, nullptr, {{P(""), true}, {P("B"), true}, {P("c"), true},
                                                               {P("c/d"), true}}},
      {"extra filter alone", nullptr, reject_files, {{P(""), true}, {P("B"), true}, {P("c"), true},
                                                     {P("c/d"), true}}},
      {"named and extra", reject_c, reject_files, {{P(""), true}, {P("B"), true}}},
      {"root rejected", reject_root, nullptr, {}},
  };
  for (const auto& c : cases) {
    // A fresh layer for each case keeps the filter of one case from acting in the next.
    FsLayer fs({});
    if (c.named) fs.AddFilter("f", c.named);
    auto s = fs.Walk(ctx_, root_, c.extra);
    // A rejected root is not an error: the walk succeeds and its stream is just empty.
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(Drain(**s), c.want) << c.what;
  }
}

TEST_F(WalkTest, NonFolderRoots) {
  FsLayer fs({});
  struct Case {
    std::string root;
    std::vector<Got> want;
  };
  // A file root and a link root keep the text as given; a link to a folder
  // is not walked.
  const Case cases[] = {
      {root_ + "//a.txt", {{root_ + "//a.txt", false}}},
      {root_ + "/link", {{root_ + "/link", false}}},
      {root_ + "/dirlink", {{root_ + "/dirlink", false}}},
  };
  for (const auto& c : cases) {
    auto s = fs.Walk(ctx_, c.root);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(Drain(**s), c.want) << c.root;
  }
  // The information follows a link; a single entry needs no producer
  // thread (an on-access request walks one file).
  auto threads = [] {
    // Each thread of the process has one entry in this folder, so the distance is the thread
    // count. This ties the test to Linux.
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = threads();
  for (const char* name : {"/link", "/dirlink", "/a.txt"}) {
    auto s = fs.Walk(ctx_, root_ + name);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(threads(), before) << name;
    auto e = (*s)->Next();
    ASSERT_TRUE(e.has_value()) << name;
    ASSERT_TRUE(e->Info().has_value()) << name;
    // IsDir describes the link itself while Info describes its target, so "dirlink" is the one
    // name whose information shows a folder.
    EXPECT_EQ(S_ISDIR(e->Info()->st_mode), std::string(name) == "/dirlink") << name;
    EXPECT_FALSE((*s)->Next().has_value()) << name;
  }
  // The shortcut for single entries must ask the filters as well; a rejected file gives an empty
  // stream, not an error.
  fs.AddFilter("files", [](std::string_view, bool is_dir) { return !is_dir; });
  auto s = fs.Walk(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(Drain(**s).empty());
}

TEST_F(WalkTest, MissingRootFailsAtOnce) {
  FsLayer fs({});
  auto s = fs.Walk(ctx_, root_ + "/missing");
  ASSERT_FALSE(s.ok());
  // Walk labels its own lookup "stat"; a failure found later by the producer is logged with
  // "lstat" instead.
  EXPECT_EQ(s.error().Text(), "stat " + root_ + "/missing: no such file or directory");
  // A dangling link passes the first lookup, which does not follow links, and fails at the second,
  // which does.
  std::filesystem::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  EXPECT_FALSE(fs.Walk(ctx_, root_ + "/dangling").ok());
}

TEST_F(WalkTest, RootVanishingAfterLookupIsLogged) {
  testing::LogCapture log;
  FsLayer fs({log.logger});
  std::string gone = dir_.Mkdir("gone");
  // Hold the producer on the first filter call until the root is removed.
  std::atomic<bool> removed{false};
  // For a folder root Walk asks no filter on the calling thread, so this wait holds only the
  // producer and cannot block the test before it sets the flag. The stream is declared after the
  // flag and so is destroyed before it.
  fs.AddFilter("wait", [&](std::string_view, bool) {
    while (!removed) std::this_thread::yield();
    return false;
  });
  auto s = fs.Walk(ctx_, gone);
  ASSERT_TRUE(s.ok());
  std::filesystem::remove(gone);
  removed = true;
  auto got = Drain(**s);
  // The root was already looked up by the producer, or it logs the failure.
  auto lines = log.Lines();
  // No line means the producer had looked the root up before it was removed and was then held in
  // the filter. Otherwise its lookup failed, and nothing may have been sent.
  if (!lines.empty()) {
    EXPECT_EQ(lines[0]["lvl"], "error");
    EXPECT_EQ(lines[0]["msg"], "walk failed");
    EXPECT_EQ(lines[0]["path"], gone);
    EXPECT_EQ(lines[0]["error"], "lstat " + gone + ": no such file or directory");
    EXPECT_TRUE(got.empty());
  }
}

TEST_F(WalkTest, UnreadableFolderIsPassedOver) {
  // The folder disappears between its filter test and its reading: it is
  // still sent, its contents are passed over, and the walk goes on.
  FsLayer fs({});
  // The filter runs before the entry is sent and before the folder is opened. Where the listing
  // has already given the type of "c", the failed stat only leaves its information empty and the
  // entry still goes out.
  fs.AddFilter("remove-c", [this](std::string_view p, bool) {
    if (p == P("c")) std::filesystem::remove_all(P("c"));
    return false;
  });
  auto s = fs.Walk(ctx_, root_);
  ASSERT_TRUE(s.ok());
  // "dirlink" now points at nothing, yet stays in the list: a link's missing target costs it its
  // information, not its entry.
  EXPECT_EQ(Drain(**s), (std::vector<Got>{{P(""), true},
                                          {P("B"), true},
                                          {P("B/x.txt"), false},
                                          {P("a.txt"), false},
                                          {P("c"), true},
                                          {P("dirlink"), false},
                                          {P("link"), false}}));
}

TEST_F(WalkTest, CancelStopsAfterAtMostOneMoreEntry) {
  FsLayer fs({});
  // A child context is cancelled, so the fixture's own context stays usable.
  base::Context ctx = base::Context::WithCancel(ctx_);
  auto s = fs.Walk(ctx, root_);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Next().has_value());
  ctx.Cancel();
  int more = 0;
  while ((*s)->Next()) ++more;
  EXPECT_LE(more, 1);
}

TEST_F(WalkTest, CancelWakesAProducerNobodyReads) {
  FsLayer fs({});
  struct Case {
    std::string root;
  };
  // A folder and a single non-folder root: both sends wake on cancellation.
  for (const std::string& root : {root_, root_ + "/a.txt"}) {
    base::Context ctx = base::Context::WithCancel(ctx_);
    auto s = fs.Walk(ctx, root);
    ASSERT_TRUE(s.ok());
    ctx.Cancel();
    // Nobody reads: the producer must still end and close the queue.
    while ((*s)->Next()) {
    }
    EXPECT_TRUE((*s)->Drained());
  }
}

TEST_F(WalkTest, DroppingTheStreamStopsTheProducer) {
  FsLayer fs({});
  // Even rounds drop a stream that was never read, odd rounds one that was read once, so the drop
  // meets the producer at different points. A producer that did not stop would hang the test here.
  for (int i = 0; i < 20; ++i) {
    auto s = fs.Walk(ctx_, root_);
    ASSERT_TRUE(s.ok());
    if (i % 2) (*s)->Next();
    // Destructor cancels and joins a producer blocked in a send.
  }
}

TEST_F(WalkTest, FiltersChangeDuringAWalk) {
  // More entries in "B" than the stream holds ahead of its reader, so the
  // walker is still inside "B" when the filter arrives.
  for (int i = 0; i < 2000; ++i) dir_.Write("B/f" + std::to_string(10000 + i), "");
  // One walking thread gets a queue of 4 hand-overs of 256 entries, 1024 in all, well short of the
  // 2000 files just written. Their five-digit numbers keep byte order and numeric order the same.
  FsLayer fs({});
  auto s = fs.Walk(ctx_, root_);
  ASSERT_TRUE(s.ok());
  auto first = (*s)->Next();
  ASSERT_TRUE(first.has_value());
  auto second = (*s)->Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Path(), P("B"));
  // The walk's filter fetches the current table at each call, so this addition takes effect from
  // the next entry the walker tests, without a restart.
  fs.AddFilter("c", [this](std::string_view p, bool) { return AbsPathInDir(p, P("c")); });
  std::vector<std::string> rest;
  while (auto e = (*s)->Next()) rest.push_back(e->Path());
  // The root and "B" were read before the loop, so they are not counted; 2004 entries remain, and
  // "c" with its contents is not among them.
  EXPECT_EQ(rest.size(), 2000u + 1 + 1 + 2);  // B's files, x.txt, a.txt, the links
  for (const auto& p : rest) EXPECT_FALSE(AbsPathInDir(p, P("c"))) << p;
}

TEST_F(WalkTest, WalkerReadsTheInformation) {
  dir_.Write("c/d/big", std::string(1234, 'x'));
  FsLayer fs({});
  // The default options have stat on, so the walker reads the information and Info hands back that
  // result instead of asking the file system again.
  auto s = fs.Walk(ctx_, root_);
  ASSERT_TRUE(s.ok());
  std::map<std::string, std::optional<struct stat>> info;
  while (auto e = (*s)->Next()) info[e->Path()] = e->Info();
  // Taken when the folder was listed: later changes are not seen.
  std::filesystem::remove(P("c/d/big"));
  ASSERT_TRUE(info[P("c/d/big")].has_value());
  EXPECT_EQ(info[P("c/d/big")]->st_size, 1234);
  EXPECT_TRUE(S_ISDIR(info[P("")]->st_mode));
  EXPECT_TRUE(S_ISDIR(info[P("c/d")]->st_mode));
  // Links are followed for the information, not for the walk.
  EXPECT_TRUE(S_ISREG(info[P("link")]->st_mode));
  EXPECT_TRUE(S_ISDIR(info[P("dirlink")]->st_mode));
  // The target does not exist, so following the link fails. The entry must still arrive, with
  // empty information.
  std::filesystem::create_symlink(P("gone"), P("dangling"));
  auto again = fs.Walk(ctx_, root_);
  ASSERT_TRUE(again.ok());
  bool seen = false;
  while (auto e = (*again)->Next()) {
    if (e->Path() != P("dangling")) continue;
    seen = true;
    EXPECT_FALSE(e->IsDir());
    EXPECT_FALSE(e->Info().has_value());
  }
  EXPECT_TRUE(seen);
}

TEST_F(WalkTest, Options) {
  // A wider tree, so that several folders are read at once.
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) dir_.Write("w" + std::to_string(a) + "/s" + std::to_string(b) + "/f", "f");
  }
  FsLayer fs({});
  // Walks with the given options and checks on the way what holds for any thread count: parents
  // first, and information available for each entry. Returns the entries in the order received.
  auto walk = [&](WalkOptions o, FilterPath extra = nullptr) {
    auto s = fs.Walk(ctx_, root_, std::move(extra), o);
    EXPECT_TRUE(s.ok());
    std::vector<Got> out;
    std::set<std::string> seen;
    while (auto e = (*s)->Next()) {
      // Every folder comes before its contents, whatever the order.
      std::string parent = e->Path().substr(0, e->Path().rfind('/'));
      // The root's parent is outside the walk and so is never in the set.
      if (e->Path() != root_) {
        EXPECT_TRUE(seen.count(parent)) << e->Path();
      }
      seen.insert(e->Path());
      // Without stat this call is what reads the information, which works because the files are
      // still there.
      EXPECT_TRUE(e->Info().has_value()) << e->Path();
      out.push_back({e->Path(), e->IsDir()});
    }
    return out;
  };
  std::vector<Got> ordered = walk({});
  // The root, the 8 entries made by SetUp, 6 "w" folders, 30 "s" folders and 30 files: 75 in all.
  EXPECT_EQ(ordered.size(), 1u + 8 + 6 + 30 + 30);
  struct Case {
    const char* what;
    WalkOptions opts;
  };
  const Case cases[] = {
      {"parallel", {true, 4, -1}},
      {"parallel without stat", {false, 8, -1}},
      {"one thread without stat", {false, 1, -1}},
  };
  // Several threads interleave folders differently from run to run, so those results are compared
  // as sorted lists; with one thread the order itself must match.
  auto sorted = [](std::vector<Got> v) {
    std::sort(v.begin(), v.end(), [](const Got& a, const Got& b) { return a.path < b.path; });
    return v;
  };
  for (const auto& c : cases) {
    auto got = walk(c.opts);
    if (c.opts.threads == 1) {
      EXPECT_EQ(got, ordered) << c.what;
    } else {
      EXPECT_EQ(sorted(got), sorted(ordered)) << c.what;
    }
  }
  // Depth limits, one and several threads: the root is depth 0.
  for (int threads : {1, 3}) {
    auto shallow = walk({false, threads, 1});
    EXPECT_EQ(shallow.size(), 1u + 5 + 6) << threads;  // the root, its 5 entries, w0..w5
    // Counting starts after the root's own text: "/B" has one slash and is allowed, "/B/x.txt" has
    // two and would be too deep.
    for (const auto& g : shallow) EXPECT_LE(std::count(g.path.begin() + root_.size(), g.path.end(), '/'), 1);
    // A limit of 0 still sends the root, since the depth is tested only before a folder is
    // entered.
    EXPECT_EQ(walk({false, threads, 0}), (std::vector<Got>{{P(""), true}})) << threads;
    // Filters prune every walk alike.
    auto pruned = walk({true, threads, -1}, [](std::string_view p, bool) { return p.find("/w") != p.npos; });
    EXPECT_EQ(sorted(pruned), sorted(walk({true, 1, -1}, [](std::string_view p, bool) {
                                 return p.find("/w") != p.npos;
                               })));
    // The six "w" folders are rejected and never entered, which removes all 66 entries of the
    // wider tree and leaves the root and the 8 from SetUp.
    EXPECT_EQ(pruned.size(), 1u + 8);
  }
}

TEST_F(WalkTest, DeepTreeBeyondTheOpenFolderLimit) {
  // Deeper than the folders a walk keeps open: the deepest are looked up by
  // path, with the same entries and information.
  std::string rel = "deep";
  // Together with "deep" this makes 101 nested folders against a limit of 64. The single-threaded
  // walk gives back the descriptor of its 64th nested folder and of those below, and looks their
  // entries up by full path. With several threads folders are opened by path at any depth.
  for (int i = 0; i < 100; ++i) rel += "/n" + std::to_string(i);
  dir_.Write(rel + "/leaf", "12345");
  FsLayer fs({});
  for (int threads : {1, 4}) {
    auto s = fs.Walk(ctx_, P("deep"), nullptr, {true, threads, -1});
    ASSERT_TRUE(s.ok());
    size_t n = 0;
    std::optional<struct stat> leaf;
    while (auto e = (*s)->Next()) {
      ++n;
      if (e->Path() == P(rel + "/leaf")) leaf = e->Info();
    }
    // "deep", the 100 folders "n0" to "n99", and the leaf.
    EXPECT_EQ(n, 1u + 100 + 1) << threads;
    ASSERT_TRUE(leaf.has_value()) << threads;
    EXPECT_EQ(leaf->st_size, 5);
  }
}

TEST_F(WalkTest, ParallelWalkCancelsAndStops) {
  // 50 folders of 20 files give 1000 files, enough to leave work outstanding when a round stops
  // early.
  for (int a = 0; a < 50; ++a) {
    for (int f = 0; f < 20; ++f) dir_.Write("p" + std::to_string(a) + "/f" + std::to_string(f), "");
  }
  FsLayer fs({});
  for (int round = 0; round < 10; ++round) {
    base::Context ctx = base::Context::WithCancel(ctx_);
    auto s = fs.Walk(ctx, root_, nullptr, {true, 4, -1});
    ASSERT_TRUE(s.ok());
    // Reads 0, 30 and so on up to 270 entries, so that each round stops the walk at another stage.
    for (int i = 0; i < round * 30 && (*s)->Next(); ++i) {
    }
    // Odd rounds cancel, after which the very next read must report the end; even rounds let the
    // stream's destructor do the stopping.
    if (round % 2) {
      ctx.Cancel();
      EXPECT_FALSE((*s)->Next().has_value());
      EXPECT_TRUE((*s)->Drained());
    }
    // Otherwise dropping the stream stops the helpers.
  }
}

TEST(WalkEntry, InfoLoadedOnceAndShared) {
  testing::TempDir dir;
  std::string f = dir.Write("f", "12345");
  // This constructor defers the lookup, so the threads below compete for the first Info call. One
  // of them runs the stat while the others wait for its result.
  WalkEntry e(f, false);
  std::vector<std::thread> threads;
  std::atomic<int> sizes{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto st = e.Info();
      if (st && st->st_size == 5) ++sizes;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sizes.load(), 4);
  std::filesystem::remove(f);
  ASSERT_TRUE(e.Info().has_value());  // kept from the first call
  // A failed stat still completes the one-time call, because its lambda returns normally, so the
  // lookup is not tried again.
  WalkEntry gone(dir.path() + "/none", false);
  EXPECT_FALSE(gone.Info().has_value());
  // The temporary stream is closed at the end of this statement, so the file does exist when Info
  // is asked again.
  std::ofstream(dir.path() + "/none") << "now";
  EXPECT_FALSE(gone.Info().has_value());  // the failure is kept too
}

TEST(FsLayer, FilterTable) {
  FsLayer fs({});
  // The predicate is taken once, before any filter exists. It holds the shared state and not a
  // table, which is why the changes below reach it.
  auto current = fs.CurrentFilter();
  EXPECT_FALSE(current("/x", false));
  fs.AddFilter("x", [](std::string_view p, bool) { return p == "/x"; });
  EXPECT_TRUE(current("/x", false));  // the predicate sees later additions
  // Adding under a name in use replaces that filter; were both kept, "/x" would still be rejected.
  fs.AddFilter("x", [](std::string_view p, bool) { return p == "/y"; });
  EXPECT_FALSE(current("/x", false));
  EXPECT_TRUE(current("/y", false));
  fs.RemoveFilter("x");
  fs.RemoveFilter("absent");
  EXPECT_FALSE(current("/y", false));
}

TEST(FsLayer, TimeMachineOption) {
  FsLayer with({{}, true});
  FsLayer without({{}, false});
  EXPECT_TRUE(with.CurrentFilter()("/.MobileBackups/x", false));
  EXPECT_FALSE(without.CurrentFilter()("/.MobileBackups/x", false));
  // The option registers its filter under this name like any other, so it can be removed the same
  // way.
  with.RemoveFilter("tmfilter");
  EXPECT_FALSE(with.CurrentFilter()("/.MobileBackups/x", false));
}

TEST(FsLayer, RootFolders) {
  FsLayer fs({});
  auto r = fs.RootFolders();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<std::string>{"/"});
}

TEST(FsLayer, UsersFolders) {
  testing::TempDir dir;
  std::string root = dir.path();
  dir.Mkdir("Users/alice/Documents");
  dir.Mkdir("Users/alice/Desktop");
  dir.Mkdir("Users/alice/Downloads");
  dir.Mkdir("Users/bob/Downloads");
  dir.Write("Users/bob/Documents", "a file, not a folder");
  dir.Mkdir("Users/bob/deep/Documents");       // too deep
  dir.Mkdir("Users/Shared");                   // no quick-scan folders
  dir.Mkdir("elsewhere/Desktop");
  // Quick-scan folders are tested by following links, so this one counts. Folders directly inside
  // the users' root are not, so the link on the next line is passed over and its target's folders
  // are not listed twice.
  std::filesystem::create_directory_symlink(root + "/elsewhere/Desktop", root + "/Users/bob/Desktop");
  std::filesystem::create_directory_symlink(root + "/Users/alice", root + "/Users/zed");  // not a folder here
  dir.Mkdir("Users/Documents");                // in the users' root itself

  FsLayer fs({{}, false, root});
  auto got = fs.UsersFolders();
  ASSERT_TRUE(got.ok());
  // The users' root comes before the folders inside it, which follow in name order. Within each,
  // the order is that of the constant, so "Downloads" precedes "Desktop". The plain file named
  // "Documents" is left out.
  EXPECT_EQ(*got, (std::vector<std::string>{
                      root + "/private/var/folders",
                      root + "/Users/Documents",
                      root + "/Users/alice/Documents",
                      root + "/Users/alice/Downloads",
                      root + "/Users/alice/Desktop",
                      root + "/Users/bob/Downloads",
                      root + "/Users/bob/Desktop",
                  }));
}

TEST(FsLayer, UsersFoldersWithoutUsers) {
  testing::TempDir dir;
  FsLayer fs({{}, false, dir.path()});
  auto got = fs.UsersFolders();
  ASSERT_TRUE(got.ok());
  // The temporary folders root is returned without a check that it exists; this test never creates
  // it.
  EXPECT_EQ(*got, std::vector<std::string>{dir.path() + "/private/var/folders"});
}

}  // namespace
}  // namespace tavro::platform
