#include "tavro/services/settings/device_crypt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace tavro::services {
namespace {

constexpr std::string_view kUuid = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";

DeviceCipher Cipher(std::string_view seed) {
  auto c = DeviceCipher::FromSeed(seed);
  EXPECT_TRUE(c.ok());
  return *c;
}

std::string Unhex(std::string_view hex) { return base::HexDecode(hex).value(); }

TEST(DeviceCryptTest, RoundTripsWithAFreshNonceEachTime) {
  const DeviceCipher c = Cipher(kUuid);
  for (std::string plain : {std::string(), std::string("x"), std::string("secret proxy password"),
                            std::string(1 << 16, '\0') + "tail"}) {
    auto a = c.Encrypt(plain);
    auto b = c.Encrypt(plain);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), plain.size() + 28);
    // Same plaintext, another nonce: nothing in the output repeats.
    EXPECT_NE(a->substr(0, kDeviceNonceSize), b->substr(0, kDeviceNonceSize));
    EXPECT_NE(*a, *b);
    for (const std::string* sealed : {&*a, &*b}) {
      auto opened = c.Decrypt(*sealed);
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      ASSERT_TRUE(opened->has_value());
      EXPECT_EQ(**opened, plain);
    }
  }
}

// Sealed outside the agent, by an independent AES-GCM implementation with
// the key derived as the agent derives it: the format and the derivation
// are those every stored record was written with.
TEST(DeviceCryptTest, OpensWhatAnotherImplementationSealed) {
  const std::string sealed = Unhex(
      "000102030405060708090a0b9312b18d0dac67b249cacb47bd13477d8c43039b57eb30b8dac4b5003c");
  auto opened = Cipher(kUuid).Decrypt(sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(opened->value(), "hello, device");
  // The digest's text is the key, not the digest: the upper-case UUID and
  // the lower-case one are two keys.
  EXPECT_TRUE(Cipher(base::AsciiLower(kUuid)).Decrypt(sealed).error().Is(ErrDeviceDecrypt()));
}

TEST(DeviceCryptTest, RefusesWhatItCannotAuthenticate) {
  const DeviceCipher c = Cipher(kUuid);
  const std::string sealed = c.Encrypt("identity map").value();
  std::string flipped_body = sealed;
  flipped_body[kDeviceNonceSize] ^= 0x01;
  std::string flipped_nonce = sealed;
  flipped_nonce[0] ^= 0x80;
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 0x01;
  struct Case {
    const char* what;
    std::string input;
    std::string_view seed;
  };
  const Case cases[] = {
      {"another host UUID", sealed, "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E9"},
      {"altered ciphertext", flipped_body, kUuid},
      {"altered nonce", flipped_nonce, kUuid},
      {"altered tag", flipped_tag, kUuid},
      {"cut short", sealed.substr(0, sealed.size() - 1), kUuid},
      {"one byte past the nonce", sealed.substr(0, kDeviceNonceSize + 1), kUuid},
      {"nonce and tag only", sealed.substr(0, kDeviceNonceSize) + sealed.substr(sealed.size() - 16), kUuid},
  };
  for (const Case& c : cases) {
    auto opened = Cipher(c.seed).Decrypt(c.input);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_TRUE(opened.error().Is(ErrDeviceDecrypt())) << c.what << ": " << opened.error().Text();
  }
}

TEST(DeviceCryptTest, NonceOrLessOpensToNothing) {
  const DeviceCipher c = Cipher(kUuid);
  for (size_t n : {0, 1, 11, 12}) {
    auto opened = c.Decrypt(std::string(n, 'a'));
    ASSERT_TRUE(opened.ok()) << n;
    EXPECT_FALSE(opened->has_value()) << n;
  }
  EXPECT_FALSE(c.Decrypt(std::string(13, 'a')).ok());
}

// The process-wide cipher: absent until made, replaced by a later call.
TEST(DeviceCryptTest, ProcessCipherFollowsTheLastSeed) {
  ASSERT_FALSE(InitDeviceCrypt(kUuid));
  auto sealed = DeviceEncrypt("policy");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(DeviceDecrypt(*sealed)->value(), "policy");
  EXPECT_EQ(Cipher(kUuid).Decrypt(*sealed)->value(), "policy");

  ASSERT_FALSE(InitDeviceCrypt("another machine"));
  EXPECT_TRUE(DeviceDecrypt(*sealed).error().Is(ErrDeviceDecrypt()));
  ASSERT_FALSE(InitDeviceCrypt(kUuid));
  EXPECT_EQ(DeviceDecrypt(*sealed)->value(), "policy");
}

}  // namespace
}  // namespace tavro::services
