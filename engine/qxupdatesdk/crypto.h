// SHA-256 and Ed25519 through OpenSSL, as the updater and its packing tool
// use them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace tavro::qxupdatesdk {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  bool Update(const void* data, size_t size);
  // Lower-case hex digest; "" when OpenSSL failed.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

// Whether `signature_hex` (128 hex digits, optional final newline) is an
// Ed25519 signature of `message` by the PEM public key in `public_key_file`.
bool VerifyEd25519(const std::string& public_key_file, std::string_view message,
                   std::string_view signature_hex);

// Signs `message` with the PEM private key in `private_key_file`; "" on failure.
std::string SignEd25519(const std::string& private_key_file, std::string_view message);

// Makes a new key pair: private key written 0600, public key 0644.
bool GenerateEd25519(const std::string& private_key_file, const std::string& public_key_file);

}  // namespace tavro::qxupdatesdk
