// The bridge against test libraries loaded by path: the recording probe and
// a copy of it that lacks one entry point.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/scan/bridge.h"
#include "core/scan/fake_scan_lib.h"
#include "core/scan/scanner.h"
#include "core/scan/scanner_pool.h"
#include "core/scan/sdk.h"
#include "core/scan/test_util.h"

namespace tavro::scan {
namespace {

using testing::CapturedLog;
using testing::LibPath;
using testing::Probe;

// A complete configuration against the recording probe, which tests then change field by field.
// The timeout is non-zero, so the default checked in DefaultsApplied does not replace it.
SdkConfig ProbeConfig() {
  SdkConfig c;
  c.lib = LibPath("libqxprobe.dylib");
  c.client_id = testing::kClientId;
  c.plugins = "/defs/a";
  c.scan_timeout = std::chrono::seconds(5);
  return c;
}

// The journal lines that start with `prefix`.
std::vector<std::string> Lines(const Probe& p, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : p.Journal()) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test. "ScanObject" would therefore also select lines starting with
    // "ScanObjectByHandle".
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Locals of a test body, such as the Sdk, are destroyed before these members, so the logger they
// were given is still alive while they shut down.
class BridgeTest : public ::testing::Test {
 protected:
  Probe probe;
  CapturedLog log;
};

TEST_F(BridgeTest, RequiredArguments) {
  // The unary plus turns each captureless lambda into a plain function pointer; without it the two
  // have different types and the braced list cannot be deduced.
  for (auto edit : {+[](SdkConfig& c) { c.client_id.clear(); }, +[](SdkConfig& c) { c.plugins.clear(); }}) {
    SdkConfig c = ProbeConfig();
    edit(c);
    auto sdk = Sdk::New(c, log.logger);
    ASSERT_FALSE(sdk.ok());
    EXPECT_EQ(sdk.error().Text(), "required arguments missing");
  }
  EXPECT_TRUE(probe.Journal().empty());
}

// A library that lacks an entry point and one that does not exist give the caller the same error.
// The path among the search strings ties the log count to the library of the current pass.
TEST_F(BridgeTest, LibraryRefusedAsAWhole) {
  for (std::string lib : {LibPath("libqxprobe_missing.dylib"), LibPath("libnothere.dylib")}) {
    SdkConfig c = ProbeConfig();
    c.lib = lib;
    auto sdk = Sdk::New(c, log.logger);
    ASSERT_FALSE(sdk.ok()) << lib;
    EXPECT_EQ(sdk.error().Text(), "failed to load scan library");
    EXPECT_EQ(log.Count({"\"error\"", "failed to load scan lib", lib}), 1u);
  }
  EXPECT_EQ(GoScanSDKLoad(LibPath("libqxprobe_missing.dylib").c_str()), nullptr);
}

TEST_F(BridgeTest, DefaultsApplied) {
  SdkConfig c = ProbeConfig();
  // Zero stands for unset here, and Sdk::New replaces it with 30 seconds.
  c.scan_timeout = std::chrono::nanoseconds(0);
  auto sdk = Sdk::New(c, log.logger);
  ASSERT_TRUE(sdk.ok()) << sdk.error().Text();
  EXPECT_EQ((*sdk)->Config().scan_timeout, std::chrono::seconds(30));

  // An empty name is looked up by the loader's search as the bare name.
  c.lib.clear();
  auto bare = Sdk::New(c, log.logger);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(log.Count({"failed to load scan lib", "\"path\":\"libqxscan.dylib\""}), 1u);
}

// In the expected line, size=128 is the structure size that GoScanSDKInit writes into the record,
// so a change in the size of InitializeParams breaks this test.
TEST_F(BridgeTest, InitialisationRecord) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  ASSERT_TRUE(sdk.ok()) << sdk.error().Text();
  auto init = Lines(probe, "InitializeEx");
  ASSERT_EQ(init.size(), 1u);
  // No scanner has id 0, so the engine's init callback is answered 1 and
  // its data word is left alone.
  EXPECT_EQ(init[0], std::string("InitializeEx /defs/a size=128 client=") + testing::kClientId +
                         " ctx=(nil) answer=1 word=7");
  EXPECT_EQ(log.Count({"\"comp\":\"scansdk\"", "loading scan library"}), 1u);
  EXPECT_EQ(log.Count({"\"comp\":\"scansdk\"", "initializing sdk"}), 1u);
}

TEST_F(BridgeTest, InitFailureUnloads) {
  probe.SetInitCode(static_cast<int32_t>(0xC0001009u));
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  ASSERT_FALSE(sdk.ok());
  EXPECT_EQ(sdk.error().Text(), "sdk init failed (busy)");
  EXPECT_EQ(log.Count({"sdk initialization failed", "sdk init failed (busy)"}), 1u);
}

// Reload returns an Error that converts to false on success, hence EXPECT_FALSE for the good case.
// The folder moves to /defs/b then, and must stay there when the reload to /defs/c fails.
TEST_F(BridgeTest, ReloadKeepsFolderOnFailure) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  ASSERT_TRUE(sdk.ok());
  EXPECT_FALSE((*sdk)->Reload("/defs/b"));
  EXPECT_EQ((*sdk)->Config().plugins, "/defs/b");
  // As a signed 32-bit number this is 3221225480 - 4294967296 = -1073741816, which the message
  // shows in place of a word such as busy.
  probe.SetInitCode(static_cast<int32_t>(0xC0000008u));
  base::Error err = (*sdk)->Reload("/defs/c");
  EXPECT_EQ(err.Text(), "sdk init failed (-1073741816)");
  EXPECT_EQ((*sdk)->Config().plugins, "/defs/b");
  (*sdk)->Close();
  EXPECT_TRUE((*sdk)->Reload("/defs/d").Is(base::ErrClosed()));
}

TEST_F(BridgeTest, SetUpOptionsPerProfile) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  ASSERT_TRUE(sdk.ok());
  // Positions in `order` match positions in each `values` row, and both follow the SetIntOption
  // calls in GoScannerInit. In the first row 26, 27, 25 and 80 are 1 because on-demand sets mask
  // bits 0x04, 0x08, 0x10 and 0x40. The 16 under option 40 is the archive depth from GoScannerNew.
  // Adding or moving an option there means changing `order` and all three rows.
  const std::vector<std::string> order = {"4078", "4081", "71", "40", "5003", "106", "4080",
                                          "4094", "26",   "27",   "25", "87", "80",   "115"};
  struct Case {
    int profile;
    std::vector<int> values;
  } cases[] = {
      {1, {1, 1, 0, 16, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0}},
      {2, {1, 1, 0, 16, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {3, {1, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    // Without the reset the second pass would find 28 option lines instead of 14.
    probe.Reset();
    // The enum has a fixed underlying type, so 3 is a valid value though no enumerator has it. It
    // matches neither profile test in GoScannerInit and leaves the scan mask at zero.
    auto s = (*sdk)->NewScanner(ScanProfile{c.profile});
    ASSERT_TRUE(s.ok()) << s.error().Text();
    auto opts = Lines(probe, "SetIntOption");
    ASSERT_EQ(opts.size(), order.size()) << c.profile;
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_NE(opts[i].find(" " + order[i] + "=" + std::to_string(c.values[i])), std::string::npos)
          << "profile " << c.profile << ": " << opts[i];
    }
    // The extension and path pointers are still null from calloc, so GoScannerInit skips the
    // string options.
    EXPECT_TRUE(Lines(probe, "SetStringOption").empty());
    auto cb = Lines(probe, "SetScanCallback2");
    ASSERT_EQ(cb.size(), 1u);
    EXPECT_NE(cb[0].find("ctx=" + std::to_string((*s)->Id())), std::string::npos);
    EXPECT_EQ(log.Count({"\"comp\":\"scanner\"", "created", "\"profile\":" + std::to_string(c.profile)}), 1u);
    EXPECT_TRUE((*s)->Close());
    EXPECT_EQ(Lines(probe, "DestroyInstance").size(), 1u);
  }
}

// Ids grow across profiles and are not reused: after `a` closes, the next scanner still gets an id
// above that of `b`. Closing also takes the id out of the registry.
TEST_F(BridgeTest, IdsIncreaseAndAreRegistered) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  ASSERT_TRUE(sdk.ok());
  auto a = (*sdk)->NewScanner(ScanProfile{1});
  auto b = (*sdk)->NewScanner(ScanProfile{2});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GT((*a)->Id(), 0u);
  EXPECT_GT((*b)->Id(), (*a)->Id());
  EXPECT_EQ(LookupScanner((*a)->Id()), *a);
  (*a)->Close();
  EXPECT_EQ(LookupScanner((*a)->Id()), nullptr);
  auto c = (*sdk)->NewScanner(ScanProfile{1});
  EXPECT_GT((*c)->Id(), (*b)->Id());
}

// Codes 0x80000001 and 0x80000002 are answered 0, and the first also clears the data word; code 5
// is answered 1. A null context is id 0, which belongs to no scanner, so the word keeps its marker
// value 9.
TEST_F(BridgeTest, InitCallbackAnswers) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  auto s = (*sdk)->NewScanner(ScanProfile{2});
  ASSERT_TRUE(s.ok());
  void* ctx = reinterpret_cast<void*>(static_cast<uintptr_t>((*s)->Id()));
  uint32_t word = 9;
  EXPECT_EQ(goScannerInitCallback(ctx, 0x80000001u, 0, &word), 0u);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(goScannerInitCallback(ctx, 0x80000002u, 0, nullptr), 0u);
  EXPECT_EQ(goScannerInitCallback(ctx, 5, 0, nullptr), 1u);
  word = 9;
  EXPECT_EQ(goScannerInitCallback(nullptr, 0x80000001u, 0, &word), 1u);
  EXPECT_EQ(word, 9u);
}

TEST_F(BridgeTest, ProgressWithoutScanCountsAndAnswersOne) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  auto s = (*sdk)->NewScanner(ScanProfile{1});
  ASSERT_TRUE(s.ok());
  ScanCbkParams p{};
  p.nStructSize = sizeof p;
  // 77 is a marker: it turns to 1 when the callback answers and stays when the callback finds no
  // scanner.
  int32_t action = 77;
  goScanProgressCallback(&p, &action, reinterpret_cast<void*>(static_cast<uintptr_t>((*s)->Id())));
  EXPECT_EQ(action, 1);
  EXPECT_EQ((*s)->Activity(), 1);
  // An unknown context leaves the action word alone.
  action = 77;
  goScanProgressCallback(&p, &action, reinterpret_cast<void*>(uintptr_t{0}));
  EXPECT_EQ(action, 77);
}

// The first three calls return the invalid-handle code before they dereference the scanner;
// freeing or unloading null does nothing.
TEST_F(BridgeTest, NativeLayerRefusesMissingInstance) {
  EXPECT_EQ(GoScannerSetOpt(nullptr, 1, 1), static_cast<int32_t>(0xC0000012u));
  EXPECT_EQ(GoScanObject(nullptr, "/x", 0, 0), static_cast<int32_t>(0xC0000012u));
  EXPECT_EQ(GoGetDatabaseInformation(nullptr, nullptr, nullptr), static_cast<int32_t>(0xC0000012u));
  GoScannerFree(nullptr);
  GoScanSDKUnload(nullptr);
}

// Bits 0x04 and 0x08 ask for archives (option 26) and e-mails (option 27). An on-demand instance
// has both on, so a missing bit switches its option off before the scan and on again afterwards:
// 0x04 gives 27=0, the scan, 27=1. An on-access instance has both off already, so 0x00 needs no
// switching.
TEST_F(BridgeTest, PerFileOptionSwitching) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  struct Case {
    int profile;
    Options opts;
    std::vector<std::string> expected;
  } cases[] = {
      {1, 0x0c, {"ScanObject", "action 4"}},
      {1, 0x00, {"26=0", "27=0", "ScanObject", "action 4", "26=1", "27=1"}},
      {1, 0x04, {"27=0", "ScanObject", "action 4", "27=1"}},
      {2, 0x00, {"ScanObject", "action 4"}},
  };
  for (auto& c : cases) {
    auto s = (*sdk)->NewScanner(ScanProfile{c.profile});
    ASSERT_TRUE(s.ok());
    // Drops the set-up calls, because the size check below needs the journal to hold this scan's
    // lines and nothing else.
    probe.Reset();
    std::vector<std::string> seen;
    (*s)->ScanFile("/some/file", c.opts, [&](const std::string& path, const ObjectStatus& st) {
      seen.push_back(path + " " + st.path + " " + st.status.String());
      // This answer must turn up in the journal as "action 4", which shows that it reached the
      // engine.
      return 4;
    });
    auto j = probe.Journal();
    ASSERT_EQ(j.size(), c.expected.size()) << c.profile << "/" << int(c.opts);
    for (size_t i = 0; i < j.size(); ++i) {
      EXPECT_NE(j[i].find(c.expected[i]), std::string::npos) << j[i];
    }
    EXPECT_EQ(seen, std::vector<std::string>{"/some/file reported clean"});
  }
}

// Both ways of asking for cleaning reach the engine as clean=1. A process goes out as object type
// 2 with its id written as text, so "4242" is also the path the caller is given.
TEST_F(BridgeTest, CleanFlagAndProcessScan) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  auto s = (*sdk)->NewScanner(ScanProfile{1});
  ASSERT_TRUE(s.ok());
  (*s)->ScanFile("/f", kScanClean | 0x0c, [](const std::string&, const ObjectStatus&) { return 1; });
  ObjectStatus got;
  std::string scanned;
  (*s)->ScanProcess(4242, true, [&](const std::string& path, const ObjectStatus& st) {
    scanned = path;
    got = st;
    return 3;
  });
  auto scans = Lines(probe, "ScanObject");
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_NE(scans[0].find("type=0 clean=1 /f"), std::string::npos);
  EXPECT_NE(scans[1].find("type=2 clean=1 4242"), std::string::npos);
  EXPECT_EQ(scanned, "4242");
  EXPECT_EQ(got.type, 2);
  EXPECT_EQ(got.threat.value, -1);
  // The value is above 2147483647, the largest int32_t, so sign extension would give -294967296
  // instead.
  EXPECT_EQ(got.pid, 4000000000);  // zero-extended
  EXPECT_TRUE(got.disinfectable);
  EXPECT_EQ(log.Count({"\"msg\":\"scan\"", "\"pid\":4242", "\"clean\":true"}), 1u);
  // A process scan runs with archives and e-mails off on an on-demand instance.
  auto j = probe.Journal();
  auto at = std::find_if(j.begin(), j.end(), [](auto& l) { return l.find("type=2") != std::string::npos; });
  // The test has to stop here if nothing matched, since the two entries before end() would be
  // unrelated lines.
  ASSERT_NE(at, j.end());
  EXPECT_NE((at - 2)->find("26=0"), std::string::npos);
  EXPECT_NE((at - 1)->find("27=0"), std::string::npos);
}

TEST_F(BridgeTest, PoolWithFailingScannerLeavesNothing) {
  auto sdk = Sdk::New(ProbeConfig(), log.logger);
  const size_t before = RegisteredScanners();
  // The first creation succeeds and the second fails, so a pool of three has one scanner to undo.
  // The single DestroyInstance and the unchanged registry count show that it was undone.
  probe.FailCreateAfter(1);
  auto pool = ScannerPool::New(*sdk, kProfileOnDemand, 3, log.logger);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().Text(), "scanner create: scanner init failed (allocating engine)");
  EXPECT_EQ(RegisteredScanners(), before);
  EXPECT_EQ(log.Count({"scanner pool initialization failed", "\"profile\":1"}), 1u);
  EXPECT_EQ(Lines(probe, "DestroyInstance").size(), 1u);
}

// Codes the stand-in engine never returns, through the fake library.
TEST_F(BridgeTest, FakeLibraryCodes) {
  // Each code makes a different stage fail: InitializeEx inside Sdk::New, then CreateInstance and
  // SetScanCallback2 inside NewScanner. The last row goes on to a scan.
  struct Case {
    const char* what;
    int32_t init, create, callback;
    std::string error;  // of Sdk::New, else of NewScanner; empty: success
  };
  const Case cases[] = {
      {"engine cannot load", QXSCAN_E_LOADING_ENGINE, 0, 0,
       "sdk init failed (" + ShimErrorString(QXSCAN_E_LOADING_ENGINE) + ")"},
      {"no instance", 0, QXSCAN_E_ALLOCATING_ENGINE, 0,
       "scanner init failed (" + ShimErrorString(QXSCAN_E_ALLOCATING_ENGINE) + ")"},
      {"callback refused", 0, 0, QXSCAN_E_NOT_SUPPORTED,
       "scanner init failed (" + ShimErrorString(QXSCAN_E_NOT_SUPPORTED) + ")"},
      {"all well", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto fake = std::make_unique<FakeScanLib>();
    // Taken before ownership moves into Sdk::New; the pointer is used below only once the Sdk
    // exists and keeps the fake alive.
    FakeScanLib* f = fake.get();
    f->init_code = c.init;
    f->create_code = c.create;
    f->callback_code = c.callback;
    const size_t registered = RegisteredScanners();
    auto sdk = Sdk::New(ProbeConfig(), log.logger, std::move(fake));
    if (!sdk.ok()) {
      EXPECT_EQ(sdk.error().Text(), c.error) << c.what;
      continue;
    }
    EXPECT_EQ(f->Calls().front(), std::string("InitializeEx /defs/a ") + testing::kClientId) << c.what;
    auto s = (*sdk)->NewScanner(kProfileOnAccess);
    if (!s.ok()) {
      EXPECT_EQ(s.error().Text(), c.error) << c.what;
      EXPECT_EQ(RegisteredScanners(), registered) << c.what;
      continue;
    }
    EXPECT_TRUE(c.error.empty()) << c.what;
    // The set-up options by name, in their order.
    std::vector<std::string> opts;
    for (auto& l : f->Calls()) {
      // 13 is the length of "SetIntOption" plus its space, which leaves pairs such as "4078=1".
      if (l.rfind("SetIntOption", 0) == 0) opts.push_back(l.substr(13));
    }
    EXPECT_EQ(opts, (std::vector<std::string>{"4078=1", "4081=1", "71=0", "40=16", "5003=0", "106=0",
                                              "4080=0", "4094=0", "26=0", "27=0", "25=1", "87=0", "80=0",
                                              "115=0"}));
    // The caller's answers reach the engine's action word.
    f->report_statuses = {QXSCAN_STATUS_INFECTED, QXSCAN_STATUS_CLEAN};
    int calls = 0;
    (*s)->ScanFile("/some/file", kScanClean, [&](const std::string& path, const ObjectStatus& st) {
      EXPECT_EQ(path, "/some/file");
      ++calls;
      return st.status.value == kStatusInfected ? QXSCAN_ACTION_DELETE : QXSCAN_ACTION_SKIP;
    });
    EXPECT_EQ(calls, 2);
    auto all = f->Calls();
    // The scan comes last and leaves three lines: the call itself, action 5 for the infected
    // status answered with delete, and action 2 for the clean one answered with skip.
    std::vector<std::string> tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ScanObject 0 /some/file 1", "action 5", "action 2"}));
    EXPECT_TRUE((*s)->Close());
    EXPECT_EQ(f->Calls().back(), "DestroyInstance");
  }
}

}  // namespace
}  // namespace tavro::scan
