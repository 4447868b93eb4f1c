#include "core/update/package_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace tavro::update {
namespace {

std::string TestdataFile(const std::string& name) {
  return std::string(TAVRO_SOURCE_DIR) + "/core/update/testdata/" + name;
}

PackageVersion V(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  PackageVersion v;
  v.version = {a, b, c, d};
  return v;
}

TEST(ParseVersionTest, Table) {
  struct Case {
    const char* text;
    std::array<uint64_t, 4> want;
    const char* err;  // nullptr: no error
  } cases[] = {
      {"1.2.3", {1, 2, 3, 0}, nullptr},
      {"1.2.3.4", {1, 2, 3, 4}, nullptr},
      {"", {0, 0, 0, 0}, nullptr},
      {"7", {7, 0, 0, 0}, nullptr},
      {"+1.-1", {1, UINT64_MAX, 0, 0}, nullptr},
      {"1.2.3.4.5", {}, "malformed source"},
      {"1..3", {}, "parsing \"\": invalid syntax"},
      {"1.x", {}, "parsing \"x\": invalid syntax"},
      {"1.+-2", {}, "parsing \"+-2\": invalid syntax"},
      {"99999999999999999999", {}, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseVersion(c.text);
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(ParseVersion("1.2.3.4.5").error().Is(ErrMalformedSource()));
}

TEST(BuildPackageVersionTest, JoinsVersionAndBuild) {
  auto v = BuildPackageVersion("1.2.3", "45", "abc");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->LongVersion(), "1.2.3.45");
  EXPECT_EQ(v->commit, "abc");
  EXPECT_EQ(v->package, "");

  auto bad = BuildPackageVersion("1.2.3.4", "5", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrMalformedSource()));

  auto zero = BuildPackageVersion("", "", "");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->LongVersion(), "0.0.0.0");
}

TEST(PackageVersionTest, TextForms) {
  PackageVersion v = V(2, 1, 0, 77);
  v.package = "p";
  EXPECT_EQ(v.ShortVersion(), "2.1.0");
  EXPECT_EQ(v.LongVersion(), "2.1.0.77");
  EXPECT_EQ(v.BuildNumber(), "77");
  EXPECT_EQ(v.BuildValue(), 77u);
  EXPECT_EQ(v.Name(), "p");
  EXPECT_EQ(V(UINT64_MAX, 0, 0, 0).ShortVersion(), "18446744073709551615.0.0");
}

TEST(PackageVersionTest, Compare) {
  PackageVersion a = V(1, 2, 3, 4);
  PackageVersion b = V(1, 2, 10, 0);
  PackageVersion a2 = V(1, 2, 3, 4);
  a2.commit = "other";
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a2), 0);
  EXPECT_EQ(Compare(&a, &a), 0);
  EXPECT_EQ(Compare(nullptr, nullptr), 0);
  EXPECT_EQ(Compare(nullptr, &a), -1);
  EXPECT_EQ(Compare(&a, nullptr), 1);
}

struct FileCase {
  const char* file;
  const char* long_version;
  const char* commit;
  const char* package;
  const char* err;
};

class GoldenFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(GoldenFileTest, Loads) {
  const FileCase& c = GetParam();
  PackageVersion v = V(9, 9, 9, 9);
  v.commit = "old";
  base::Error err = LoadPackageVersion(TestdataFile(c.file), &v);
  if (c.err) {
    EXPECT_EQ(err.Text(), c.err);
  } else {
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(v.LongVersion(), c.long_version);
  EXPECT_EQ(v.commit, c.commit);
  EXPECT_EQ(v.package, c.package);
}

INSTANTIATE_TEST_SUITE_P(
    VersionFiles, GoldenFileTest,
    testing::Values(
        FileCase{"app.ver", "2.1.0.77", "a1b2", "", nullptr},
        // CRLF lines, leading blanks, back-quoted commit, comment and unknown keys.
        FileCase{"managed.ver", "3.4.5.6", "f00d", "TAVRO Business", nullptr},
        // A build line before the version line is overridden by it.
        FileCase{"build_first.ver", "2.1.0.0", "old", "", nullptr},
        // Lines before the bad build line stay applied; later ones never run.
        FileCase{"bad_build.ver", "1.2.3.0", "c1", "", "parsing \"x\": invalid syntax"},
        // An empty prefix is a key; a prefix with an underscore is not; an
        // escape sequence is decoded; an unterminated quote is kept as it is.
        FileCase{"edge.ver", "9.8.7.6", "tab\there\xc3\xa9", "\"unterminated", nullptr}));

TEST(LoadPackageVersionTest, PathErrors) {
  PackageVersion v = V(1, 2, 3, 4);
  base::Error err = LoadPackageVersion(std::string(TAVRO_SOURCE_DIR) + "/core/update/testdata", &v);
  EXPECT_TRUE(err.Is(ErrWrongSource()));
  EXPECT_EQ(err.Text(), "invalid source");

  err = LoadPackageVersion(std::string("/nonexistent/app.ver"), &v);
  EXPECT_EQ(err.Text(), "stat /nonexistent/app.ver: no such file or directory");
  EXPECT_TRUE(err.Is(base::ErrNotExist()));
  EXPECT_EQ(v, V(1, 2, 3, 4));
}

TEST(LoadPackageVersionTest, Stream) {
  std::istringstream in("A_VERSION=1.2\nA_BUILD=3\n");
  PackageVersion v;
  EXPECT_FALSE(LoadPackageVersion(in, &v));
  EXPECT_EQ(v.LongVersion(), "1.2.0.3");
}

TEST(ParsePackageVersionTest, QuotedValues) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"X_COMMIT=\"a\\\"b\"", "a\"b"},
      {"X_COMMIT=`raw\\n`", "raw\\n"},
      {"X_COMMIT=\"\\x41\\101\"", "AA"},
      {"X_COMMIT=\"bad\\q\"", "\"bad\\q\""},
      {"X_COMMIT='c'", "'c'"},
      {"X_COMMIT=", ""},
      {"X_COMMIT=\"", "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PackageVersion v;
    EXPECT_FALSE(ParsePackageVersion(c.line, &v));
    EXPECT_EQ(v.commit, c.want);
  }
}

}  // namespace
}  // namespace tavro::update
