/*
 * Checks decoding and file search against a defaults record built from a fake host. The table of
 * DecodeCase entries feeds one parameterised test that decodes a snippet over that record and then
 * compares either the result or the error text. Plain tests cover malformed syntax, a file that
 * sets the keys together, and unreadable paths. The LoadDefaultConfigTest fixture puts real files
 * in temp folders and points the fake environment at them, because the fake host still asks the
 * real file system about folders.
 */
#include "tavro/agent/config_loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/test_util.h"

namespace tavro::agent {
namespace {

using testing_util::BuildIdentityGuard;
using testing_util::TempDir;

// The fixed home gives the built-in log entries predictable files, /opt/t/tavro.log and
// /opt/t/ap.log, which the log cases below compare with. The record is returned by value, so each
// test may change its own.
Config DefaultRecord() {
  BuildIdentityGuard guard;
  FakeConfigHost host;
  host.env["TAVRO_AGENT_HOME"] = "/opt/t";
  return *BuildDefaults(host, "/opt/t/tavro").config;
}

// Set either `check` or `err`, or neither; when `err` is set, `check` is not run.
struct DecodeCase {
  const char* name;
  const char* toml;
  std::function<void(const Config& got, const Config& defaults)> check;
  const char* err;  // expected error text; with neither check nor err: any reader error
};

// Instances are registered as Cases/DecodeTest, so the plain TESTs named DecodeTest further down
// form a separate suite.
class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  const Config defaults = DefaultRecord();
  Config got = defaults;
  base::Error err = DecodeConfig(c.toml, &got);
  // The whole text is compared, which pins the line number and dotted key too. The record is not
  // looked at, since a failed decode may leave it partly changed.
  if (c.err) {
    EXPECT_EQ(err.Text(), c.err);
    return;
  }
  if (!c.check) {  // an error whose wording belongs to the TOML reader
    EXPECT_TRUE(err.Text().starts_with("toml: line ")) << err.Text();
    return;
  }
  // Fatal, so that `check` never runs on a half-decoded record.
  ASSERT_FALSE(err) << err.Text();
  c.check(got, defaults);
}

// GoogleTest accepts just letters, digits and underscores in a parameter name, so "empty list
// empties" becomes empty_list_empties. Names must also stay unique after this: two that differ in
// punctuation alone would collide.
std::string CaseName(const ::testing::TestParamInfo<DecodeCase>& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    // isalnum is undefined for negative values, hence the cast from a possibly signed char.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

// `a` is taken by value so its address can be overwritten without touching the caller's record.
// The size test stands before the [1] accesses and guards them for `a`; `b` must have two log
// entries of its own.
bool SameExceptAddress(Config a, const Config& b) {
  a.agent.address = b.agent.address;
  // Records have no ==; compare the parts a stray change could reach.
  return a.agent.addr_type == b.agent.addr_type && a.agent.ssl == b.agent.ssl &&
         a.core.scan.sdk.lib == b.core.scan.sdk.lib && a.core.log.services.size() == 2 &&
         a.core.log.services[1].filename == b.core.log.services[1].filename &&
         a.core.storage.location == b.core.storage.location &&
         a.core.ap.protect.excepted_paths == b.core.ap.protect.excepted_paths &&
         a.agent.ap.exclude_bundles == b.agent.ap.exclude_bundles &&
         a.supervisor.defs == b.supervisor.defs;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"empty file keeps defaults", "",
                   [](const Config& g, const Config& d) { EXPECT_TRUE(SameExceptAddress(g, d)); }},
        DecodeCase{"one key changes only that key", "[agent]\naddress = \"127.0.0.1:6000\"\n",
                   [](const Config& g, const Config& d) {
                     // Both halves matter: the named key did change, and its neighbours did not.
                     EXPECT_EQ(g.agent.address, "127.0.0.1:6000");
                     EXPECT_TRUE(SameExceptAddress(g, d));
                   }},
        DecodeCase{"keys match without regard to case", "[AGENT]\nAddress = \"a:1\"\nSSL = false\n",
                   [](const Config& g, const Config&) {
                     // The section header is matched by the same case-blind lookup as the keys, so
                     // [AGENT] reaches the agent section.
                     EXPECT_EQ(g.agent.address, "a:1");
                     EXPECT_FALSE(g.agent.ssl);
                   }},
        DecodeCase{"exact key wins over other cases",
                   "[agent]\nADDRESS = \"upper\"\naddress = \"exact\"\nAddress = \"mixed\"\n",
                   [](const Config& g, const Config&) { EXPECT_EQ(g.agent.address, "exact"); }},
        DecodeCase{"last of several case variants wins", "[agent]\nADDRESS = \"upper\"\nAddress = \"mixed\"\n",
                   [](const Config& g, const Config&) { EXPECT_EQ(g.agent.address, "mixed"); }},
        DecodeCase{"unknown keys and tables are ignored",
                   "top = 1\n[agent]\nnope = \"x\"\n[agent.more]\nx = 1\n[extra.deep]\ny = [1, 2]\n",
                   [](const Config& g, const Config& d) { EXPECT_TRUE(SameExceptAddress(g, d)); }},
        DecodeCase{"product identity is not read from the file",
                   "ProductCode = \"1\"\nproduct_code = \"2\"\nproduct_sku = \"3\"\n",
                   [](const Config& g, const Config&) {
                     // The decoder asks the root table for supervisor, services and agent alone,
                     // so these top-level keys are unknown and the identity from the defaults
                     // remains.
                     EXPECT_EQ(g.product_code, "422");
                     EXPECT_EQ(g.product_sku, "TAVRO_MAC_EN");
                   }},
        DecodeCase{"integer duration counts nanoseconds", "[services.scan.sdk]\nscan_timeout = 5000000000\n",
                   [](const Config& g, const Config&) {
                     // 5,000,000,000 divided by 1,000,000,000 nanoseconds per second is 5.
                     EXPECT_EQ(g.core.scan.sdk.scan_timeout, std::chrono::seconds(5));
                   }},
        DecodeCase{"text duration is a type error", "[services.scan.sdk]\nscan_timeout = \"30s\"\n", nullptr,
                   "toml: line 2 (last key \"services.scan.sdk.scan_timeout\"): incompatible types: "
                   "TOML value has type string; destination has type duration"},
        DecodeCase{"integer for text is a type error", "[agent]\naddress = 5\n", nullptr,
                   "toml: line 2 (last key \"agent.address\"): incompatible types: TOML value has "
                   "type integer; destination has type string"},
        DecodeCase{"float for integer is a type error", "[services.scan]\ndemand_pool_size = 1.5\n", nullptr,
                   "toml: line 2 (last key \"services.scan.demand_pool_size\"): incompatible types: "
                   "TOML value has type float; destination has type int64"},
        DecodeCase{"text for boolean is a type error", "[agent]\nssl = \"no\"\n", nullptr,
                   "toml: line 2 (last key \"agent.ssl\"): incompatible types: TOML value has type "
                   "string; destination has type bool"},
        DecodeCase{"value for a table is a type error", "agent = 1\n", nullptr,
                   "toml: line 1 (last key \"agent\"): incompatible types: TOML value has type "
                   "integer; destination has type table"},
        DecodeCase{"list with a number is a type error", "[services.ap.fs]\nprotected = [\"/a\", 2]\n", nullptr,
                   "toml: line 2 (last key \"services.ap.fs.protected\"): incompatible types: TOML "
                   "value has type integer; destination has type string"},
        DecodeCase{"level out of range", "[[services.log.service]]\nlevel = 300\n", nullptr,
                   "toml: line 2 (last key \"services.log.service.level\"): 300 is out of range for int8"},
        DecodeCase{"log service as a plain table is a type error", "[services.log.service]\nservice = \"x\"\n",
                   nullptr,
                   "toml: line 1 (last key \"services.log.service\"): incompatible types: TOML value "
                   "has type table; destination has type []table"},
        DecodeCase{"syntax error", "[agent\naddress = 1\n", nullptr, nullptr},
        DecodeCase{"list replaces the default whole", "[services.ap.fs]\nexceptions = [\"/only\"]\n",
                   [](const Config& g, const Config&) {
                     // The result holds the file's one path and nothing else, so a list is
                     // replaced, not appended to.
                     EXPECT_EQ(g.core.ap.protect.excepted_paths, std::vector<std::string>{"/only"});
                   }},
        DecodeCase{"empty list empties", "[agent.ap]\nexclude_bundles = []\n",
                   [](const Config& g, const Config&) { EXPECT_TRUE(g.agent.ap.exclude_bundles.empty()); }},
        DecodeCase{"update tool deadline", "[services.app_update]\ntimeout = 60000000000\n",
                   [](const Config& g, const Config&) {
                     // 60,000,000,000 nanoseconds are 60 seconds.
                     EXPECT_EQ(g.core.app_update.timeout, std::chrono::seconds(60));
                   }},
        DecodeCase{"application table keeps its paths as written",
                   "[agent.ap.applications]\n\"/Opt/App\" = \"com.a\"\n",
                   [](const Config& g, const Config&) {
                     // The capitals in /Opt/App survive, although field names are matched without
                     // regard to case.
                     EXPECT_EQ(g.agent.ap.applications, (std::map<std::string, std::string>{{"/Opt/App", "com.a"}}));
                   }},
        DecodeCase{"application table with a number is a type error", "[agent.ap.applications]\n\"/a\" = 1\n",
                   nullptr,
                   "toml: line 2 (last key \"agent.ap.applications\"): incompatible types: TOML value has type "
                   "integer; destination has type string"},
        DecodeCase{"one log entry over the first built-in entry",
                   "[[services.log.service]]\nservice = \"default\"\ntype = \"Stdout\"\n",
                   [](const Config& g, const Config&) {
                     // Fatal, because the next lines index the list. The defaults have two entries
                     // and the file one, so the second is gone.
                     ASSERT_EQ(g.core.log.services.size(), 1u);
                     EXPECT_EQ(g.core.log.services[0].service, "default");
                     EXPECT_EQ(g.core.log.services[0].type, "Stdout");
                     // Not named in the snippet: it comes from the built-in entry at position 0.
                     EXPECT_EQ(g.core.log.services[0].filename, "/opt/t/tavro.log");
                   }},
        DecodeCase{"one log entry with only a name keeps the built-in values",
                   "[[services.log.service]]\nservice = \"scan\"\n",
                   [](const Config& g, const Config&) {
                     // The name "scan" matches no built-in entry, yet File, /opt/t/tavro.log, 30
                     // and 3 are inherited, which shows that position decides and not the name.
                     ASSERT_EQ(g.core.log.services.size(), 1u);
                     const auto& s = g.core.log.services[0];
                     EXPECT_EQ(s.service, "scan");
                     EXPECT_EQ(s.type, "File");
                     EXPECT_EQ(s.filename, "/opt/t/tavro.log");
                     EXPECT_EQ(s.max_size, 30);
                     EXPECT_EQ(s.max_backups, 3);
                     EXPECT_EQ(s.max_age, 0);
                   }},
        DecodeCase{"two log entries over both built-in entries",
                   "[[services.log.service]]\nservice = \"a\"\n[[services.log.service]]\nmax_age = 7\n",
                   [](const Config& g, const Config&) {
                     ASSERT_EQ(g.core.log.services.size(), 2u);
                     EXPECT_EQ(g.core.log.services[0].service, "a");
                     // The second entry sets max_age alone, so its name and file come from the
                     // built-in entry at position 1.
                     EXPECT_EQ(g.core.log.services[1].service, "ap");
                     EXPECT_EQ(g.core.log.services[1].filename, "/opt/t/ap.log");
                     EXPECT_EQ(g.core.log.services[1].max_age, 7);
                   }},
        DecodeCase{"three log entries start empty",
                   "[[services.log.service]]\nservice = \"a\"\ntype = \"File\"\n"
                   "[[services.log.service]]\nservice = \"b\"\ntype = \"Stderr\"\n"
                   "[[services.log.service]]\nservice = \"c\"\ntype = \"Stdout\"\n",
                   [](const Config& g, const Config&) {
                     // Three entries exceed the two built in, so even the first two inherit
                     // nothing.
                     ASSERT_EQ(g.core.log.services.size(), 3u);
                     for (const auto& s : g.core.log.services) {
                       // If the first entry were still laid over the built-in one, this would be
                       // /opt/t/tavro.log.
                       EXPECT_EQ(s.filename, "");
                       EXPECT_EQ(s.max_size, 0);
                       EXPECT_EQ(s.max_backups, 0);
                       EXPECT_EQ(s.level, 0);
                     }
                     EXPECT_EQ(g.core.log.services[2].type, "Stdout");
                   }},
        DecodeCase{"inline array of tables", "services = { log = { service = [ { service = \"x\" } ] } }\n",
                   [](const Config& g, const Config&) {
                     // Inline tables decode like [[...]] headers: the one entry still lies over
                     // the first built-in one, which supplies the type File.
                     ASSERT_EQ(g.core.log.services.size(), 1u);
                     EXPECT_EQ(g.core.log.services[0].service, "x");
                     EXPECT_EQ(g.core.log.services[0].type, "File");
                   }},
        DecodeCase{"empty log array leaves no services", "[services.log]\nservice = []\n",
                   [](const Config& g, const Config&) { EXPECT_TRUE(g.core.log.services.empty()); }},
        DecodeCase{"file level and interactive are decoded (setters replace them at start)",
                   "[services.log]\ninteractive = true\n[[services.log.service]]\nlevel = 0\n",
                   [](const Config& g, const Config&) {
                     EXPECT_TRUE(g.core.log.interactive);
                     EXPECT_EQ(g.core.log.services[0].level, 0);
                     // Copied because `g` is const and the setters change the record.
                     Config c = g;
                     c.SetLogLevel(1);
                     c.SetInteractive(false);
                     // The setters run after decoding, so they win over the file: level goes from
                     // 0 to 1 and interactive from true to false.
                     EXPECT_EQ(c.core.log.services[0].level, 1);
                     EXPECT_FALSE(c.core.log.interactive);
                   }}),
    CaseName);

// Mixes broken headers, stray bytes and valid look-alikes, so that refusing the first two does not
// also refuse brackets or non-ASCII text in strings and comments.
TEST(DecodeTest, MalformedTableHeadersAreErrors) {
  // The headers vary in where they break: at the end of the input, after a carriage return, behind
  // a byte order mark, with a space between the brackets, or on a second line after a good one.
  for (const char* text : {"[?]", "[[?]]", "[ ?]", "a = 1\n  [\t#x]", "[[[a]]]", "[[ [a]]]", "[\n",
                           "[\r\n", "[\xc2\xa0" "a]", "\xef\xbb\xbf[?]", "[ [a]]", "[]", "[", "[[", "[a.?]"}) {
    // Names the failing text in the output; without it a failure in the loop would not show which
    // one it was.
    SCOPED_TRACE(text);
    Config c = DefaultRecord();
    base::Error err = DecodeConfig(text, &c);
    ASSERT_TRUE(err);
    // Just the prefix is compared, as the rest of the message is the reader's own.
    EXPECT_TRUE(err.Text().starts_with("toml: line ")) << err.Text();
  }
  // Non-ASCII text outside strings and comments is no TOML; code points the
  // reader mishandles give an error, not a crash.
  for (const char* text : {"a = 1\xd2\x90", "\xc3\xa9 = 1", "a = +\"3\xc9\x8c\"", "a = \xe3\x80\x81",
                           "a = \"\xf3\xb0\x82\xa9\""}) {
    SCOPED_TRACE(text);
    // A fresh record for each text keeps one case from influencing the next.
    Config c = DefaultRecord();
    base::Error err = DecodeConfig(text, &c);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("toml: line ")) << err.Text();
  }
  // Brackets inside strings and comments are no headers; non-ASCII text is
  // fine there.
  {
    Config c = DefaultRecord();
    base::Error err = DecodeConfig(
        "# \xc3\xa9\n[agent]\naddress = \"/Users/\xc3\xa9\xe3\x81\x82\xf3\xb0\x80\x81\"\naddr_type = \"\"\"x\\\n  y\xc3\xa9\"\"\"\n"
        "[services.ap.fs]\nprotected = ['/\xd0\x96']\n", &c);
    ASSERT_FALSE(err) << err.Text();
    // The bytes must come back unchanged, not merely be accepted.
    EXPECT_EQ(c.agent.address, "/Users/\xc3\xa9\xe3\x81\x82\xf3\xb0\x80\x81");
    EXPECT_EQ(c.core.ap.protect.protected_paths, std::vector<std::string>{"/\xd0\x96"});
    // In a multi-line basic string a backslash at the end of a line swallows the newline and the
    // blanks that follow, so x and y join.
    EXPECT_EQ(c.agent.addr_type, "xy\xc3\xa9");
  }
  Config c = DefaultRecord();
  base::Error err = DecodeConfig(
      "[agent]\naddress = \"\"\"\n[?]\n\"\"\"\naddr_type = '''\n[?'''\n# [?]\nssl = false\n", &c);
  ASSERT_FALSE(err) << err.Text();
  // TOML drops the newline straight after the opening quotes and keeps the one before the closing
  // quotes, hence "[?]" with a single newline behind it.
  EXPECT_EQ(c.agent.address, "[?]\n");
  EXPECT_EQ(c.agent.addr_type, "[?");
  // ssl follows the bracketed text and the comment, so reaching it shows that none of them ended
  // the [agent] table.
  EXPECT_FALSE(c.agent.ssl);
}

TEST(DecodeTest, SyntaxErrorNamesLine) {
  Config c = DefaultRecord();
  base::Error err = DecodeConfig("[agent]\naddress = = 1\n", &c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("toml: line 2 (column ")) << err.Text();
}

// Goes through the file-reading LoadConfig, so reading, parsing and the mapping from keys to
// fields are tested together. A new key in the decoder needs a line in full.toml and an
// expectation here, or a misspelt name would pass unnoticed, since unknown keys are ignored.
TEST(DecodeTest, GoldenFileSetsEveryKey) {
  Config defaults = DefaultRecord();
  // TAVRO_SOURCE_DIR is supplied by the build, so the test finds its data whatever the working
  // folder is.
  auto got = LoadConfig(std::string(TAVRO_SOURCE_DIR) + "/tavro/agent/testdata/full.toml", defaults);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Config& c = **got;
  EXPECT_EQ(c.supervisor.defs, "/d/ddb");
  EXPECT_EQ(c.core.plugins, "/d/plugins");
  EXPECT_EQ(c.core.scan.on_demand_pool_size, 2);
  EXPECT_EQ(c.core.scan.on_access_pool_size, 3);
  EXPECT_EQ(c.core.scan.max_file_size, 1024);
  EXPECT_EQ(c.core.scan.sdk.lib, "/d/libscan.dylib");
  EXPECT_EQ(c.core.scan.sdk.client_id, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(c.core.scan.sdk.plugins, "/d/dba");
  EXPECT_EQ(c.core.scan.sdk.scan_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.core.ap.location, "/d/ap");
  EXPECT_EQ(c.core.ap.test_source, "/d/watch");
  EXPECT_EQ(c.core.ap.sdk.lib, "/d/libap.dylib");
  EXPECT_EQ(c.core.ap.sdk.threads, 4);
  EXPECT_EQ(c.core.ap.protect.protected_paths, (std::vector<std::string>{"/p1", "/p2"}));
  EXPECT_EQ(c.core.ap.protect.excepted_paths, std::vector<std::string>{"/e1"});
  EXPECT_EQ(c.core.update.remote, "http://defs.example/qx/av64bit");
  EXPECT_EQ(c.core.update.sdk.lib, "/d/libupd.dylib");
  EXPECT_EQ(c.core.update.proxy.server, "proxy:3128");
  EXPECT_EQ(c.core.update.proxy.auth, "u:p");
  EXPECT_EQ(c.core.update.trusted_key, "/d/defs.pub");
  const auto& a = c.core.app_update;
  EXPECT_EQ(a.update_cmd, "/d/tupdate");
  EXPECT_EQ(a.uninst_cmd, "/d/uninst.sh");
  EXPECT_EQ(a.shutdown_cmd, "/d/shutdown.sh");
  EXPECT_EQ(a.restart_cmd, "/d/restart");
  EXPECT_EQ(a.code, "500");
  EXPECT_EQ(a.vendor, "V");
  EXPECT_EQ(a.repo_type, "rt");
  EXPECT_EQ(a.repo_url, "http://repo");
  EXPECT_EQ(a.packages, "p1,p2");
  EXPECT_EQ(a.product_name, "N");
  EXPECT_EQ(c.core.quarantine.folder, "/d/qdb");
  EXPECT_EQ(c.core.quarantine.sdk.lib, "/d/libquar.dylib");
  EXPECT_EQ(c.core.quarantine.max_file_size, 2048);
  EXPECT_TRUE(c.core.log.interactive);
  // One entry in the file replaces the two built in; the checks below then cover the seven keys
  // DecodeLogService reads.
  ASSERT_EQ(c.core.log.services.size(), 1u);
  const auto& s = c.core.log.services[0];
  EXPECT_EQ(s.service, "default");
  EXPECT_EQ(s.type, "Stdout");
  EXPECT_EQ(s.level, 0);
  EXPECT_EQ(s.filename, "/d/t.log");
  EXPECT_EQ(s.max_size, 1);
  EXPECT_EQ(s.max_backups, 2);
  EXPECT_EQ(s.max_age, 3);
  EXPECT_EQ(c.core.storage.kind, "memory");
  EXPECT_EQ(c.core.storage.location, "/d/cdb");
  EXPECT_EQ(c.agent.addr_type, "unix");
  EXPECT_EQ(c.agent.address, "/d/sock");
  EXPECT_FALSE(c.agent.ssl);
  EXPECT_EQ(c.agent.max_suspend_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.agent.ap.suppress, std::chrono::seconds(1));
  EXPECT_TRUE(c.agent.ap.exclude_bundles.empty());
  EXPECT_EQ(c.agent.ap.applications,
            (std::map<std::string, std::string>{{"/d/Tavro.app/Contents/MacOS/Tavro", "com.tavro.macos.client"}}));
  // The defaults record is untouched.
  EXPECT_EQ(defaults.agent.address, "127.0.0.1:50051");
}

// A path given explicitly must be readable, unlike the default search, which passes over missing
// files.
TEST(LoadConfigTest, UnreadableFileIsAnError) {
  auto got = LoadConfig("/nonexistent/tavro.toml", DefaultRecord());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "open /nonexistent/tavro.toml: no such file or directory");
}

// Each of the three temp folders stands for one place to search: home_ for TAVRO_AGENT_HOME, base_
// for TAVRO_AGENT_BASE and prog_ for the folder of the program. A test writes files and sets
// variables first, then calls Load.
class LoadDefaultConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults_.config = std::make_shared<Config>(DefaultRecord());
    // The fake process table knows no executable path here, so argv0 is what leads the search to
    // prog_. No program has to exist there.
    defaults_.argv0 = prog_.path() + "/tavro";
  }
  // The search folders come from the environment once, as at start.
  base::Result<std::shared_ptr<Config>> Load() {
    // Worked out again on each call, so variables a test has just set take effect.
    defaults_.folders.config_search = ConfigSearchFolders(host_, defaults_.argv0);
    return LoadDefaultConfig(host_, defaults_);
  }
  TempDir home_, base_, prog_;
  Defaults defaults_;
  FakeConfigHost host_;
};

// After start the environment is not read again: a home set later changes
// nothing.
TEST_F(LoadDefaultConfigTest, EnvironmentIsReadOnceAtStart) {
  home_.Write("tavro.toml", "[agent]\naddress = \"home\"\n");
  prog_.Write("tavro.toml", "[agent]\naddress = \"prog\"\n");
  // Calls the two steps itself instead of using Load, which would read the environment again. The
  // order is the point: the folders are fixed before the home is set.
  defaults_.folders.config_search = ConfigSearchFolders(host_, defaults_.argv0);
  host_.env["TAVRO_AGENT_HOME"] = home_.path();
  auto got = LoadDefaultConfig(host_, defaults_);
  ASSERT_TRUE(got.ok());
  // The file in home_ exists and would win if its variable were read now.
  EXPECT_EQ((*got)->agent.address, "prog");
}

TEST_F(LoadDefaultConfigTest, WithoutFileReturnsDefaultsItself) {
  host_.env["TAVRO_AGENT_HOME"] = home_.path();
  auto got = Load();
  ASSERT_TRUE(got.ok());
  // Compares addresses, not contents: without a file no copy is made.
  EXPECT_EQ(got->get(), defaults_.config.get());
}

// The three files are present in each round, so the variables alone decide which is found: home
// before base, and base before the program's folder.
TEST_F(LoadDefaultConfigTest, SearchOrder) {
  home_.Write("tavro.toml", "[agent]\naddress = \"home\"\n");
  base_.Write("tavro.toml", "[agent]\naddress = \"base\"\n");
  prog_.Write("tavro.toml", "[agent]\naddress = \"prog\"\n");
  struct Case {
    bool home, base;
    const char* want;
  } cases[] = {{true, true, "home"}, {false, true, "base"}, {false, false, "prog"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Variables from the round before would otherwise stay set, and "home" would win again.
    host_.env.clear();
    if (c.home) host_.env["TAVRO_AGENT_HOME"] = home_.path();
    if (c.base) host_.env["TAVRO_AGENT_BASE"] = base_.path();
    auto got = Load();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ((*got)->agent.address, c.want);
    // A loaded file gives a new record, so the shared defaults are not altered by it.
    EXPECT_NE(got->get(), defaults_.config.get());
  }
}

TEST_F(LoadDefaultConfigTest, FolderNamedTavroTomlIsSkipped) {
  // A real folder is needed, since the fake host passes IsDir on to the file system. The search
  // must go past it to prog_ instead of failing to read it.
  home_.Mkdir("tavro.toml");
  prog_.Write("tavro.toml", "[agent]\naddress = \"prog\"\n");
  host_.env["TAVRO_AGENT_HOME"] = home_.path();
  auto got = Load();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->agent.address, "prog");
}

TEST_F(LoadDefaultConfigTest, BadFileStopsTheSearch) {
  home_.Write("tavro.toml", "[services.scan.sdk]\nscan_timeout = \"30s\"\n");
  // A good file waits in a later folder, so falling through to it would make the load succeed and
  // the test fail.
  prog_.Write("tavro.toml", "[agent]\naddress = \"prog\"\n");
  host_.env["TAVRO_AGENT_HOME"] = home_.path();
  auto got = Load();
  ASSERT_FALSE(got.ok());
  // Shows that the failure is the type mismatch in home_, not a file that could not be opened.
  EXPECT_TRUE(got.error().Text().find("incompatible types") != std::string::npos);
}

TEST_F(LoadDefaultConfigTest, BaseIsSearchedEvenWhenNotAFolderForTheDefaults) {
  // The value is used as it is: a trailing blank stays part of the path.
  std::string dir = base_.Mkdir("b ");
  base_.Write("b /tavro.toml", "[agent]\naddress = \"blank\"\n");
  // If the trailing blank were trimmed, the search would look in "b", which this test never
  // creates, and miss the file.
  host_.env["TAVRO_AGENT_BASE"] = dir;
  auto got = Load();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->agent.address, "blank");
}

}  // namespace
}  // namespace tavro::agent
