/*
 * Exercises list checking and merging against a property list file that the fixture writes for
 * each test. In it "scan" has arguments, environment and a flag to merge into, while "update" has
 * only its label, so both existing and new keys are covered. The refusal cases also check that the
 * output stays null.
 */
#include "User/_common/Projects/CommonBase/jobs_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qx::common {
namespace {

// Joins an array of text values, each followed by a comma, so one comparison covers order and
// count. std::get throws if the value or an item has another type.
std::string Strings(const Value& v) {
  std::string out;
  for (const Value& item : std::get<ArrayRef>(v)->items) out += std::get<std::string>(item) + ",";
  return out;
}

ArrayRef MakeArray(std::vector<Value> items) {
  auto a = std::make_shared<Array>();
  a->items = std::move(items);
  return a;
}

// The result is immutable, so Set would refuse a merge that tried to write into the additions.
DictionaryRef MakeDict(std::map<std::string, Value> entries) { return Dictionary::NewImmutable(std::move(entries)); }

// Gives each test its own temporary directory, removed afterwards. domain_ carries no ".plist",
// which leaves LoadJobsList to add it.
class JobsList : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jobs-list-XXXXXX";
    // mkdtemp rewrites the X characters in place, so tmpl has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    domain_ = dir_ + "/com.example.jobs";
    std::ofstream(domain_ + ".plist") << R"(<plist><dict><key>Jobs</key><array>
  <dict><key>Label</key><string>scan</string>
    <key>ProgramArguments</key><array><string>/bin/scan</string></array>
    <key>EnvironmentVariables</key><dict><key>A</key><string>1</string></dict>
    <key>KeepAlive</key><false/></dict>
  <dict><key>Label</key><string>update</string></dict>
</array></dict></plist>)";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, domain_;
};

TEST_F(JobsList, CheckNeedsALabelEverywhere) {
  std::map<std::string, size_t> labels;
  EXPECT_EQ(CheckPLIST(MakeArray({MakeDict({{"Label", std::string("a")}}), MakeDict({{"Label", std::string("b")}})}),
                       &labels),
            0);
  EXPECT_EQ(labels, (std::map<std::string, size_t>{{"a", 0}, {"b", 1}}));
  // An empty list is valid. The three after it fail for a numeric label, an element that is not a
  // dictionary, and a null list.
  EXPECT_EQ(CheckPLIST(MakeArray({}), nullptr), 0);
  EXPECT_EQ(CheckPLIST(MakeArray({MakeDict({{"Label", int64_t{1}}})}), nullptr), 79);
  EXPECT_EQ(CheckPLIST(MakeArray({std::string("a")}), nullptr), 79);
  EXPECT_EQ(CheckPLIST(nullptr, nullptr), 79);
}

TEST_F(JobsList, MergeAppendsMergesAndReplaces) {
  DictionaryRef additions = MakeDict({
      {"scan", MakeDict({{"ProgramArguments", MakeArray({std::string("--fast")})},
                         {"EnvironmentVariables", MakeDict({{"B", std::string("2")}, {"A", std::string("9")}})},
                         {"KeepAlive", true}})},
      {"update", MakeDict({{"ProgramArguments", MakeArray({std::string("/bin/update")})},
                           {"EnvironmentVariables", MakeDict({{"C", std::string("3")}})}})},
      {"absent", MakeDict({{"KeepAlive", true}})},
  });
  ArrayRef merged;
  ASSERT_EQ(MergeJobsList(domain_, additions, &merged), 0);
  // Still two jobs: the additions for "absent" match no label and add nothing.
  ASSERT_EQ(merged->items.size(), 2u);
  DictionaryRef scan = std::get<DictionaryRef>(merged->items[0]);
  EXPECT_EQ(Strings(*scan->Get("ProgramArguments")), "/bin/scan,--fast,");
  DictionaryRef env = scan->GetDictionary("EnvironmentVariables");
  EXPECT_EQ(*env->GetString("A"), "9");
  EXPECT_EQ(*env->GetString("B"), "2");
  EXPECT_EQ(std::get<bool>(*scan->Get("KeepAlive")), true);
  DictionaryRef update = std::get<DictionaryRef>(merged->items[1]);
  EXPECT_EQ(Strings(*update->Get("ProgramArguments")), "/bin/update,");
  EXPECT_EQ(*update->GetDictionary("EnvironmentVariables")->GetString("C"), "3");
  // The file and the additions are left as they were.
  ArrayRef again;
  // Passing the name with its suffix also covers the case where ".plist" must not be added again.
  ASSERT_EQ(LoadJobsList(domain_ + ".plist", &again), 0);
  EXPECT_EQ(Strings(*std::get<DictionaryRef>(again->items[0])->Get("ProgramArguments")), "/bin/scan,");
}

TEST_F(JobsList, MergeRefusesValuesOfTheWrongType) {
  struct Case {
    const char* name;
    DictionaryRef additions;
    int result;
  } cases[] = {
      {"text onto an array", MakeDict({{"scan", MakeDict({{"ProgramArguments", std::string("x")}})}}), EINVAL},
      {"array onto a dictionary", MakeDict({{"scan", MakeDict({{"EnvironmentVariables", MakeArray({})}})}}), EINVAL},
      {"new arguments not an array", MakeDict({{"update", MakeDict({{"ProgramArguments", int64_t{1}}})}}), EINVAL},
      {"additions not a dictionary", MakeDict({{"scan", std::string("x")}}), EINVAL},
  };
  for (const auto& c : cases) {
    ArrayRef merged;
    EXPECT_EQ(MergeJobsList(domain_, c.additions, &merged), c.result) << c.name;
    // An error returns before *out is written, so merged keeps its initial null.
    EXPECT_EQ(merged, nullptr) << c.name;
  }
  ArrayRef merged;
  EXPECT_EQ(MergeJobsList(dir_ + "/missing", MakeDict({}), &merged), ENOENT);
  // This file parses, but its one job is an empty dictionary, so the missing label gives 79.
  std::ofstream(dir_ + "/nolabel.plist") << "<plist><dict><key>Jobs</key><array><dict/></array></dict></plist>";
  EXPECT_EQ(MergeJobsList(dir_ + "/nolabel", MakeDict({}), &merged), 79);
}

}  // namespace
}  // namespace qx::common
