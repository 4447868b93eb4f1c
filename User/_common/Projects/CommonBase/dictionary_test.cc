#include "User/_common/Projects/CommonBase/dictionary.h"

#include <gtest/gtest.h>

namespace qx::common {
namespace {

DictionaryRef Tree() {
  DictionaryRef leaf = Dictionary::NewImmutable({{"ID", Value(std::string("com.Quovane.iokit.av"))},
                                                 {"Count", Value(int64_t{3})},
                                                 {"On", Value(true)}});
  DictionaryRef components = Dictionary::NewImmutable({{"AVKext", Value(leaf)}});
  return Dictionary::NewImmutable({{"Components", Value(components)}, {"Name", Value(std::string("top"))}});
}

TEST(Dictionary, GetValueForPath) {
  DictionaryRef tree = Tree();
  struct Case {
    const char* path;
    std::optional<std::string> value;
  } cases[] = {
      {"Components/AVKext/ID", "com.Quovane.iokit.av"},
      {"/Components/AVKext/ID", "com.Quovane.iokit.av"},
      {"Name", "top"},
      {"Components/AVKext", std::nullopt},        // a dictionary, not text
      {"Components/AVKext/Count", std::nullopt},  // a number
      {"Components/AVKext/On", std::nullopt},
      {"Components/Missing/ID", std::nullopt},
      {"Name/ID", std::nullopt},  // a step through text
      {"", std::nullopt},
      {"/", std::nullopt},
      {"Components//ID", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GetValueForPathCF(tree, c.path), c.value) << c.path;
  EXPECT_EQ(GetValueForPathCF(nullptr, "Name"), std::nullopt);
}

TEST(Dictionary, SetValueForPathCreatesAndCopies) {
  // An empty dictionary and a two-component path: a dictionary under the
  // first component holds the value under the second.
  DictionaryRef d = Dictionary::NewMutable();
  ASSERT_NE(SetValueForPath(&d, "Rights/Rename", "right.rename"), 0);
  ASSERT_NE(d->GetDictionary("Rights"), nullptr);
  EXPECT_EQ(GetValueForPathCF(d, "Rights/Rename"), "right.rename");

  // Immutable dictionaries on the path are replaced by mutable copies; the
  // original tree stays as it was, and the other entries come along.
  DictionaryRef original = Tree();
  DictionaryRef tree = original;
  ASSERT_NE(SetValueForPathCF(&tree, "/Components/AVKext/ID", "changed"), 0);
  EXPECT_NE(tree, original);
  EXPECT_TRUE(tree->is_mutable());
  EXPECT_EQ(GetValueForPathCF(tree, "Components/AVKext/ID"), "changed");
  EXPECT_EQ(GetValueForPathCF(original, "Components/AVKext/ID"), "com.Quovane.iokit.av");
  EXPECT_EQ(GetValueForPathCF(tree, "Name"), "top");
  EXPECT_EQ(std::get<int64_t>(*tree->GetDictionary("Components")->GetDictionary("AVKext")->Get("Count")), 3);

  // A text in the way is replaced by a dictionary; any value can be stored.
  ASSERT_NE(SetValueForPathEx(&tree, "Name/Inner", Value(int64_t{7})), 0);
  EXPECT_EQ(std::get<int64_t>(*tree->GetDictionary("Name")->Get("Inner")), 7);

  // A null top dictionary starts empty; a mutable top stays the same object.
  DictionaryRef none;
  ASSERT_NE(SetValueForPathCF(&none, "a/b/c", "x"), 0);
  EXPECT_EQ(GetValueForPathCF(none, "a/b/c"), "x");
  DictionaryRef same = none;
  SetValueForPathCF(&none, "a/d", "y");
  EXPECT_EQ(none, same);
}

TEST(Dictionary, SetValueForPathFailureClearsTop) {
  for (const char* path : {"", "/", "a//b", "a/"}) {
    DictionaryRef d = Tree();
    EXPECT_EQ(SetValueForPathCF(&d, path, "x"), 0) << path;
    EXPECT_EQ(d, nullptr) << path;
  }
  DictionaryRef d = Tree();
  EXPECT_EQ(SetValueForPath(&d, "Name", nullptr), 0);
  EXPECT_EQ(d, nullptr);
}

TEST(Dictionary, EnumElementsSteps) {
  DictionaryRef tree = Tree();
  struct Case {
    const char* path;
    int answer_at_second;  // the step's answer for the second component
    bool result;
    size_t steps;
  } cases[] = {
      {"Components/AVKext/ID", 0, true, 3},
      {"Components/AVKext/ID", 1, true, 2},
      {"Components/AVKext/ID", 5, false, 2},
      {"/Components", 0, true, 1},
  };
  for (const auto& c : cases) {
    size_t steps = 0;
    bool r = EnumElements(tree, c.path, [&](const std::string&, size_t index, const DictionaryRef&) {
      ++steps;
      return index == 1 ? c.answer_at_second : 0;
    });
    EXPECT_EQ(r, c.result) << c.path;
    EXPECT_EQ(steps, c.steps) << c.path;
  }
  ComponentsAndLastValidDictionary found;
  EXPECT_TRUE(EnumElements(tree, "/Components/AVKext/Missing/Deeper", [&](const std::string& component, size_t index,
                                                                          const DictionaryRef& reached) {
    return GetComponentsAndLastValidDictionary_Step(component, index, reached, &found);
  }));
  EXPECT_EQ(found.components, (std::vector<std::string>{"Components", "AVKext", "Missing", "Deeper"}));
  EXPECT_EQ(found.last_valid, 1);
}

}  // namespace
}  // namespace qx::common
