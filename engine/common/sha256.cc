/*
 * Keeps an OpenSSL digest context behind the flag ok_, which a failure clears for good.
 */
#include "engine/common/sha256.h"

namespace tavro::engine {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256::Update(const void* data, size_t size) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  return ok_;
}

std::string Sha256::HexDigest() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d, &n) != 1) return "";
  // A finalised context takes no more data, so later calls must stop at ok_.
  ok_ = false;
  return HexEncode(d, n);
}

std::string HexEncode(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xa0 gives 'a', then '0'.
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

}  // namespace tavro::engine
