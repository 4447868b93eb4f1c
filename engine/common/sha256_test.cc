/*
 * Checks the digests against known values, with the input cut into pieces, and the hex encoding on
 * its own.
 */
#include "engine/common/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavro::engine {
namespace {

TEST(Sha256Test, KnownDigestsInPieces) {
  // The piece size must not affect the digest. The million bytes go in as 15 pieces of 65536 and a
  // last one of 16960; the empty input makes no Update call at all.
  const struct {
    std::string input;
    size_t piece;  // bytes per Update
    const char* digest;
  } cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), 65536,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 h;
    ASSERT_TRUE(h.ok());
    for (size_t at = 0; at < c.input.size(); at += c.piece) {
      ASSERT_TRUE(h.Update(c.input.data() + at, std::min(c.piece, c.input.size() - at)));
    }
    EXPECT_EQ(h.HexDigest(), c.digest) << c.input.size() << " bytes";
    // The hash is ended: nothing more comes out of it.
    EXPECT_FALSE(h.ok());
    EXPECT_EQ(h.HexDigest(), "");
  }
}

TEST(HexEncodeTest, LowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f would show a lost leading zero, 0xa0 swapped digits.
  const uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(b, sizeof b), "000fa0ff");
  EXPECT_EQ(HexEncode(b, 0), "");
}

}  // namespace
}  // namespace tavro::engine
