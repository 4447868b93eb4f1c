// Incremental SHA-256 through OpenSSL, as the engine libraries report file
// hashes: lower-case hexadecimal.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavro::engine {

class Sha256 {
 public:
  Sha256();
  // False once OpenSSL failed; later calls then do nothing.
  bool ok() const { return ok_; }
  bool Update(const void* data, size_t size);
  // Lower-case hex digest; "" when OpenSSL failed. Ends the hash.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

// Lower-case hexadecimal of `n` bytes.
std::string HexEncode(const uint8_t* p, size_t n);

}  // namespace tavro::engine
