/*
 * Checks the registry from the outside: envelopes are written, compared with exact text, read back
 * and inspected through the concrete task type. The fixture registers the two test kinds before
 * each test, since Unmarshal can only build kinds it finds in the map. Malformed envelopes and the
 * string handling of CompactJson are covered by tables and short literals.
 */
#include "tavro/tasks/registry.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "tavro/tasks/testing_tasks.h"

namespace tavro::tasks {
namespace {

using testing::EmptyTask;
using testing::ProbeTask;

// The registry outlives each test, so from the second SetUp on these registrations meet existing
// entries and change nothing.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterTaskType<ProbeTask>());
    ASSERT_TRUE(RegisterTaskType<EmptyTask>());
  }
};

// Trailing line breaks are dropped because the envelope has none, while a text file usually ends
// with one. A file that cannot be read fails the test and yields empty text.
std::string Golden(const std::string& name) {
  auto read = base::ReadFile(std::string(TAVRO_SOURCE_DIR) + "/tavro/tasks/testdata/" + name);
  EXPECT_TRUE(read.ok()) << read.error().Text();
  std::string text = read.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(RegistryTest, EnvelopeMatchesGoldenAndReadsBack) {
  ProbeTask task;
  // The quotes are escaped twice, once in the state and once more when the state becomes a string
  // in the envelope, so a mistake in either layer shows up.
  task.Location = "/opt/tavro/ddb <\"x\">&";
  task.Type = 2;
  auto env = Marshal(task);
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_EQ(*env, Golden("probe_envelope.json"));

  auto back = Unmarshal(*env);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  auto* probe = dynamic_cast<ProbeTask*>(back->get());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Location, task.Location);
  EXPECT_EQ(probe->Type, 2);
  EXPECT_FALSE(probe->run);
  EXPECT_EQ(probe->runs, 0);
}

TEST_F(RegistryTest, StatelessKindStoresEmptyObject) {
  EmptyTask task;
  auto env = Marshal(task);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, R"({"Id":"*tasks.EmptyTask","State":"{}"})");
  auto back = Unmarshal(*env);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ((*back)->TypeName(), "*tasks.EmptyTask");
}

TEST_F(RegistryTest, RegisteringTwiceKeepsTheFirst) {
  EXPECT_TRUE(RegisterTaskType<ProbeTask>());
  EXPECT_TRUE(RegisterTaskType<ProbeTask>());
  EXPECT_TRUE(IsTaskTypeRegistered("*tasks.ProbeTask"));
  EXPECT_FALSE(IsTaskTypeRegistered("*tasks.Nothing"));
}

TEST_F(RegistryTest, ReaderAcceptsAnyLayoutAndMissingKeys) {
  // State comes before Id, both layers contain blanks, and Location is absent, so it keeps its
  // initial empty value.
  auto back = Unmarshal("{ \"State\" : \"{ \\\"Type\\\" : 7 }\",\n \"Id\": \"*tasks.ProbeTask\" }");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  auto* probe = dynamic_cast<ProbeTask*>(back->get());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Type, 7);
  EXPECT_EQ(probe->Location, "");
}

TEST_F(RegistryTest, BadEnvelopesAreErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // exact text, or nullptr for "some error"
  };
  // The cases fail at different depths: parsing the envelope, decoding its two strings, finding
  // the kind, parsing the state and reading a field. Without an Id the type stays empty, so the
  // lookup fails and the message ends after the blank.
  const Case cases[] = {
      {"unknown kind", R"({"Id":"*tasks.Nope","State":"{}"})", "unknown task *tasks.Nope"},
      {"no id", R"({"State":"{}"})", "unknown task "},
      {"not json", "{", nullptr},
      {"empty", "", nullptr},
      {"array", "[]", nullptr},
      {"id not a string", R"({"Id":5,"State":"{}"})", nullptr},
      {"state not a string", R"({"Id":"*tasks.ProbeTask","State":{}})", nullptr},
      {"state not json", R"({"Id":"*tasks.ProbeTask","State":"{"})", nullptr},
      {"state not an object", R"({"Id":"*tasks.ProbeTask","State":"[1]"})", nullptr},
      {"field of the wrong type", R"({"Id":"*tasks.ProbeTask","State":"{\"Type\":\"x\"}"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

TEST(CompactJsonTest, KeepsStringsWhole) {
  EXPECT_EQ(CompactJson("{\n \"a b\": [\n  1,\n  \"x \\\" y\"\n ]\n}\n"), R"({"a b":[1,"x \" y"]})");
  // The escape is used up by the second backslash, so the next quote closes the string and the
  // blank behind it is removed.
  EXPECT_EQ(CompactJson(R"("\\" )"), R"("\\")");
}

}  // namespace
}  // namespace tavro::tasks
