/*
 * Checks the UUID parser against a table of texts, then the file lookup against lists of temporary
 * files. Some lookup cases put a missing or malformed file ahead of a good one to show the
 * fallthrough. The last test uses the machine's real files, so it compares two results instead of
 * expecting a fixed value.
 */
#include "compat/host_identity.h"

#include <gtest/gtest.h>

#include "compat/test_util.h"

namespace tavro::compat {
namespace {

TEST(FormatUuid, Cases) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Three bad texts have a valid length, so they get past the size check: a "g" among 32 digits, a
  // "_" at index 23, and a first dash at index 9 instead of 8. The last two fail on length.
  const Case cases[] = {
      {"4c4c4544-0042-3510-8048-b4c04f564433", "4C4C4544-0042-3510-8048-B4C04F564433"},
      {"4C4C4544-0042-3510-8048-B4C04F564433\n", "4C4C4544-0042-3510-8048-B4C04F564433"},
      {"0123456789abcdef0123456789abcdef", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {"4c4c4544-0042-3510-8048_b4c04f564433", std::nullopt},
      {"4c4c45440-042-3510-8048-b4c04f564433", std::nullopt},
      {"", std::nullopt},
      {"short", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUuid(c.in), c.want) << c.in;
}

TEST(FileHostIdentity, FallsBackInOrder) {
  testing::TempDir dir;
  std::string product = dir.path() + "/product_uuid";
  std::string machine = dir.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
  std::string dbus = dir.Write("dbus-machine-id", "fedcba9876543210fedcba9876543210\n");
  // Opens and reads normally but yields no UUID, unlike the "/none" path, which cannot be opened.
  std::string bad = dir.Write("bad", "not an id\n");

  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::optional<std::string> want;
  };
  std::string product_file = dir.Write("product_uuid", "4c4c4544-0042-3510-8048-b4c04f564433\n");
  const Case cases[] = {
      {"product uuid first", {product_file, machine, dbus}, "4C4C4544-0042-3510-8048-B4C04F564433"},
      {"unreadable product uuid", {dir.path() + "/none", machine, dbus}, "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"malformed then dbus", {bad, dir.path() + "/none", dbus}, "FEDCBA98-7654-3210-FEDC-BA9876543210"},
      {"no host identity", {dir.path() + "/none", bad}, std::nullopt},
  };
  for (const auto& c : cases) {
    FileHostIdentity id(c.files);
    EXPECT_EQ(id.HostUuid(), c.want) << c.what;
  }
}

TEST(FileHostIdentity, MachineDefaultIsStable) {
  // Also holds on a machine without a usable id, where both results are nullopt.
  FileHostIdentity a, b;
  EXPECT_EQ(a.HostUuid(), b.HostUuid());
}

}  // namespace
}  // namespace tavro::compat
