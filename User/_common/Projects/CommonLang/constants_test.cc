/*
 * Checks the constants table in its three forms: the raw rows, the process-wide set with its
 * derived values, and the nested dictionary. The rows serve as the reference for the dictionary,
 * and the dictionary for the rights looked up by command, so a difference between the forms shows
 * up as a failure.
 */
#include "User/_common/Projects/CommonLang/constants.h"

#include <gtest/gtest.h>

#include <set>

namespace qx::common {
namespace {

TEST(Constants, RowsTheLibraryUsesAndDerivedValues) {
  // Has to run before the next check, because ConstantsInitialized does not build anything itself.
  ASSERT_TRUE(InitConstants());
  EXPECT_TRUE(ConstantsInitialized());
  const Constants& c = TheConstants();
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"Components/AVKext/ID", "com.Quovane.iokit.av"},
      {"Components/AVKext/Filename", "IOKitQXAv.kext"},
      {"Paths/Errors folder", "/Library/Application Support/Quovane/Errors"},
      {"Paths/Debug folder", "/Library/Application Support/Quovane/Debug"},
      {"Components/Hastrel", "com.quovane.Hastrel"},
  };
  for (const auto& row : cases) EXPECT_EQ(c.Get(row.key), row.value) << row.key;
  EXPECT_EQ(c.name_driver_av, "com_Quovane_iokit_av");
  // Position 0 is found only if the value starts with a slash; a missing row becomes empty text
  // and fails too.
  EXPECT_EQ(c.Get("Filenames/Core library").value_or("").rfind('/', 0), 0u);
  EXPECT_EQ(c.flags_product, 0u);
  ASSERT_FALSE(c.excluded_scan_av.empty());
  EXPECT_EQ(c.excluded_scan_av[0].first, *c.Get("Components/Service Scanner/Filename"));
  EXPECT_EQ(c.Get("Components/Nothing"), std::nullopt);
  EXPECT_EQ(GetInitializationFlags(), 12);
  // 66 distinct rows, each in one of the table's groups.
  const std::set<std::string> groups = {"Components", "Sockets", "Paths",  "Filenames", "Others",
                                        "Plists",     "Rights",  "Contact", "Product"};
  std::set<std::string> keys;
  for (const auto& row : LangConstantsTable()) {
    // insert reports false in second for a key already present, which names the duplicate row in
    // the failure message.
    EXPECT_TRUE(keys.insert(row.key_path).second) << row.key_path;
    std::string key = row.key_path;
    EXPECT_EQ(groups.count(key.substr(0, key.find('/'))), 1u) << row.key_path;
  }
  // Adding or removing a row in the table means changing this number.
  EXPECT_EQ(keys.size(), 66u);
}

TEST(Constants, Dictionary) {
  std::optional<Constants> c = InitConstants_Base(true);
  ASSERT_TRUE(c && c->dictionary);
  EXPECT_EQ(GetValueForPathCF(c->dictionary, "Components/AVKext/ID"), "com.Quovane.iokit.av");
  // A leading slash in the path makes no difference to the look-up.
  EXPECT_EQ(GetValueForPathCF(c->dictionary, "/Components/AVKext/ID"), "com.Quovane.iokit.av");
  // This path ends at a dictionary, not at a text value, so there is nothing to return.
  EXPECT_EQ(GetValueForPathCF(c->dictionary, "Components/AVKext"), std::nullopt);
  // Covers "Filenames/Core library" as well: the dictionary has the bare file name, while the flat
  // list has a slash in front.
  for (const auto& row : LangConstantsTable())
    EXPECT_EQ(GetValueForPathCF(c->dictionary, row.key_path), row.value) << row.key_path;
}

TEST(Constants, AuthorisationRights) {
  DictionaryRef rights;
  std::string log_path;
  ASSERT_EQ(InitConstantsForAuthHelp(&rights, &log_path), 0);
  ASSERT_NE(rights, nullptr);
  EXPECT_EQ(log_path, "/Library/Application Support/Quovane/Errors/" +
                          *TheConstants().Get("Components/Authentication tool/ID") + ".log");
  // The expected rights come from the dictionary, whereas RightNameForCommand reads the flat list
  // of the shared set.
  struct Case {
    const char* command;
    std::optional<std::string> right;
  } cases[] = {
      {"SavePreferences", *rights->GetString("SavePreferences")},
      {"Quarantine", *rights->GetString("Quarantine")},
      {"Rename", *rights->GetString("Rename")},
      {"Delete", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RightNameForCommand(c.command), c.right) << c.command;
}

}  // namespace
}  // namespace qx::common
