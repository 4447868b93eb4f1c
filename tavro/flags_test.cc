/*
 * Checks the flag parser through ParseCommandLine, the way a program would call it, rather than
 * through FlagSet directly. A table of argument lists drives one parameterized test, which
 * compares either the resulting Options or the first line of the error output. Separate tests
 * cover the usage text, the order in which the environment and the command line set the log level,
 * and the round trip between level names and numbers.
 */
#include "tavro/flags.h"

#include <gtest/gtest.h>

namespace tavro::main {
namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // Called only when parsing is expected to succeed; failing cases pass nullptr.
  std::function<void(const Options&)> check;
  // Left out in successful cases, which makes it nullptr. That differs from "", which expects
  // status 2 with nothing before the usage.
  const char* err;  // first line of the error output; "" for help (usage only)
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  const ParseCase& c = GetParam();
  Options o;
  std::string out;
  int status = ParseCommandLine(c.args, &o, &out);
  if (c.err) {
    EXPECT_EQ(status, 2);
    // Everything before the usage heading must be exactly the error and one newline, so extra
    // output fails the case too.
    EXPECT_EQ(out.substr(0, out.find("Usage of tavro:")), c.err[0] ? std::string(c.err) + "\n" : "");
    EXPECT_NE(out.find("Usage of tavro:"), std::string::npos);
    return;
  }
  // An assert, so the option checks don't run on a half-parsed result; the message shows the error
  // output.
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  c.check(o);
}

// Test names may hold only letters, digits and underscores, so "lone dash is a non-flag" becomes
// "lone_dash_is_a_non_flag". Names that differ only in punctuation would collide.
std::string CaseName(const testing::TestParamInfo<ParseCase>& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    testing::Values(
        ParseCase{"defaults", {},
                  [](const Options& o) {
                    // Level 1 is "info", the initial value in LogLevelFlag.
                    EXPECT_EQ(o.level.value, 1);
                    EXPECT_FALSE(o.interactive);
                    EXPECT_FALSE(o.version);
                    EXPECT_FALSE(o.ssl_gateway);
                    EXPECT_EQ(o.prof, "");
                  }},
        ParseCase{"one and two dashes", {"-ll", "warn", "--i", "--prof=:6060", "-vendor=V"},
                  [](const Options& o) {
                    // "warn" is index 2 in the name table. The arguments mix both dash counts with
                    // both ways of giving a value.
                    EXPECT_EQ(o.level.value, 2);
                    EXPECT_TRUE(o.interactive);
                    EXPECT_EQ(o.prof, ":6060");
                    EXPECT_EQ(o.vendor, "V");
                  }},
        ParseCase{"every text flag",
                  {"-sku", "S", "-code", "C", "-site", "st", "-gateway", "g:1", "-tenant", "t", "-policy", "p"},
                  [](const Options& o) {
                    EXPECT_EQ(o.sku, "S");
                    EXPECT_EQ(o.code, "C");
                    EXPECT_EQ(o.site, "st");
                    EXPECT_EQ(o.gateway, "g:1");
                    EXPECT_EQ(o.tenant, "t");
                    EXPECT_EQ(o.policy, "p");
                  }},
        ParseCase{"boolean takes a value only after equals", {"-i=false", "-version=1", "-ssl_gateway=T"},
                  [](const Options& o) {
                    // False is also the default, so the other two flags are what show that a value
                    // after "=" is applied.
                    EXPECT_FALSE(o.interactive);
                    EXPECT_TRUE(o.version);
                    EXPECT_TRUE(o.ssl_gateway);
                  }},
        ParseCase{"boolean alone then a non-flag stops parsing", {"-i", "false", "-version"},
                  [](const Options& o) {
                    // "false" is not consumed as the value of -i: the flag becomes true, and
                    // "false" ends parsing before -version is reached.
                    EXPECT_TRUE(o.interactive);
                    EXPECT_FALSE(o.version);
                  }},
        ParseCase{"double dash ends the flags", {"-i", "--", "-version"},
                  [](const Options& o) {
                    // Unlike a plain non-flag, "--" is dropped from the remaining arguments, but
                    // -version after it is equally left unparsed.
                    EXPECT_TRUE(o.interactive);
                    EXPECT_FALSE(o.version);
                  }},
        ParseCase{"lone dash is a non-flag", {"-", "-version"},
                  [](const Options& o) { EXPECT_FALSE(o.version); }},
        ParseCase{"text value may start with a dash", {"-code", "-version"},
                  [](const Options& o) {
                    // A text flag without "=" takes the next argument unseen, so -version becomes
                    // the code and its own flag stays false.
                    EXPECT_EQ(o.code, "-version");
                    EXPECT_FALSE(o.version);
                  }},
        ParseCase{"empty value after equals", {"-code="},
                  [](const Options& o) { EXPECT_EQ(o.code, ""); }},
        ParseCase{"last of a repeated flag wins", {"-ll", "debug", "-ll=error"},
                  [](const Options& o) { EXPECT_EQ(o.level.value, 3); }},
        ParseCase{"every level name", {"-ll=panic"}, [](const Options& o) { EXPECT_EQ(o.level.value, 5); }},
        ParseCase{"empty level is no level", {"-ll="}, [](const Options& o) { EXPECT_EQ(o.level.value, 6); }},
        ParseCase{"unknown flag", {"-x"}, nullptr, "flag provided but not defined: -x"},
        ParseCase{"unknown level", {"-ll", "verbose"}, nullptr,
                  "invalid value \"verbose\" for flag -ll: Unknown Level String: 'verbose', defaulting to NoLevel"},
        ParseCase{"level names are exact", {"-ll=INFO"}, nullptr,
                  "invalid value \"INFO\" for flag -ll: Unknown Level String: 'INFO', defaulting to NoLevel"},
        ParseCase{"missing value", {"-code"}, nullptr, "flag needs an argument: -code"},
        ParseCase{"bad boolean", {"-i=maybe"}, nullptr, "invalid boolean value \"maybe\" for -i: parse error"},
        ParseCase{"three dashes", {"---i"}, nullptr, "bad flag syntax: ---i"},
        ParseCase{"equals without name", {"-=x"}, nullptr, "bad flag syntax: -=x"},
        ParseCase{"help", {"-h"}, nullptr, ""},
        ParseCase{"long help", {"--help"}, nullptr, ""}),
    CaseName);

TEST(FlagsTest, UsageListsEveryHelpText) {
  Options o;
  std::string out;
  ASSERT_EQ(ParseCommandLine({"-help"}, &o, &out), 2);
  for (const char* help : {"log level", "interactive mode", "profiler address", "version", "product vendor",
                           "product sku", "product code", "agent site", "agent gateway", "agent tenant",
                           "agent policy", "agent gateway uses ssl"}) {
    // The tab precedes the help in both usage layouts, on the same line for -i and on the next
    // line for longer names, so one search fits both.
    EXPECT_NE(out.find(std::string("\t") + help), std::string::npos) << help;
  }
  // The default is quoted because -ll is not a boolean; its text comes from the level's initial
  // value of 1.
  EXPECT_NE(out.find("(default \"info\")"), std::string::npos) << out;
}

// A valid environment level replaces the default and a flag replaces both. "9", "-1", "debug", ""
// and " 2" are ignored and leave 1. In the last case the empty argument after -ll is a real value,
// so it turns 3 into 6.
TEST(FlagsTest, LogLevelPrecedence) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> args;
    uint8_t want;
  } cases[] = {
      {nullptr, {}, 1},       {"0", {}, 0},          {"0", {"-ll=warn"}, 2}, {"5", {}, 5},
      {"9", {}, 1},           {"debug", {}, 1},      {"-1", {}, 1},          {"", {}, 1},
      {" 2", {}, 1},          {"3", {"-ll", ""}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    Options o;
    // Applied before parsing, since the reverse order would let the environment override -ll.
    ApplyLogLevelEnv(c.env ? std::optional<std::string>(c.env) : std::nullopt, &o);
    std::string out;
    ASSERT_EQ(ParseCommandLine(c.args, &o, &out), 0) << out;
    EXPECT_EQ(o.level.value, c.want);
  }
}

TEST(FlagsTest, LevelNames) {
  LogLevelFlag l;
  const char* names[] = {"debug", "info", "warn", "error", "fatal", "panic", ""};
  for (uint8_t i = 0; i < 7; ++i) {
    // A base::Error converts to true when it holds a failure, so false means the name was
    // accepted. The position in the array is the expected level, with "" at 6.
    ASSERT_FALSE(l.Set(names[i]));
    EXPECT_EQ(l.value, i);
    EXPECT_EQ(l.String(), names[i]);
  }
}

}  // namespace
}  // namespace tavro::main
