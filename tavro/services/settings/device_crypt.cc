/*
 * Seals and opens strings with AES-256-GCM under a key derived from a seed. A sealed value is the
 * nonce, the ciphertext and the tag in one string, so Decrypt needs nothing but the key.
 * InitDeviceCrypt stores one cipher for the process and has to succeed before DeviceEncrypt or
 * DeviceDecrypt can work; until then both return an error. These two take a copy of the cipher
 * under the lock and do their work after releasing it.
 */
#include "tavro/services/settings/device_crypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace tavro::services {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The OpenSSL error queue's first entry under `what`, and the queue emptied
// so that it does not leak into a later, unrelated report.
base::Error OpenSslError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // The queue can be empty, for instance when a length check failed rather than an OpenSSL call.
  if (code == 0) return base::Errorf("%s failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("%s: %s", what, buf);
}

struct Process {
  std::mutex mu;
  // Empty until InitDeviceCrypt succeeds; read and written only with mu held.
  std::optional<DeviceCipher> cipher;
};

Process& P() {
  static Process p;
  return p;
}

base::Result<DeviceCipher> ProcessCipher() {
  Process& p = P();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.cipher) return base::Error::New("device key not initialized");
  // Returns a copy, so a later InitDeviceCrypt cannot change the key in the middle of an
  // operation.
  return *p.cipher;
}

}  // namespace

const base::Error& ErrDeviceDecrypt() {
  static const base::Error err = base::Error::New("message authentication failed");
  return err;
}

base::Result<DeviceCipher> DeviceCipher::FromSeed(std::string_view seed) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    return OpenSslError("md5");
  }
  // The key is the digest's hexadecimal text, not the digest: 32 bytes of
  // ASCII make the AES-256 key.
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  OPENSSL_cleanse(digest, sizeof digest);
  DeviceCipher c;
  std::memcpy(c.key_.data(), hex.data(), c.key_.size());
  return c;
}

// Runs for each copy too, including the short-lived ones from ProcessCipher. OPENSSL_cleanse is
// used because a plain memset before destruction may be optimized away.
DeviceCipher::~DeviceCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<std::string> DeviceCipher::Encrypt(std::string_view plain) const {
  // OpenSSL takes lengths as int. The sizes are subtracted from the limit rather than added to the
  // input, so the comparison itself cannot overflow.
  if (plain.size() > static_cast<size_t>(INT_MAX) - kDeviceNonceSize - kDeviceTagSize) {
    return base::Error::New("device encrypt: plaintext too large");
  }
  std::string out(kDeviceNonceSize + plain.size() + kDeviceTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each call needs a fresh nonce: repeating one under the same key breaks both the secrecy and
  // the authentication of GCM. No nonce length is set on the context, so kDeviceNonceSize has to
  // equal OpenSSL's GCM default of 12 bytes.
  if (RAND_bytes(nonce, kDeviceNonceSize) != 1) return OpenSslError("random source");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("cipher");
  auto* body = nonce + kDeviceNonceSize;
  int n = 0;
  int tail = 0;
  // The order matters, as the tag can be read only after the final step. GCM does not pad, so the
  // ciphertext must be exactly as long as the plaintext, and the tag goes right behind it.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kDeviceTagSize, body + plain.size()) != 1) {
    return OpenSslError("device encrypt");
  }
  return out;
}

base::Result<std::optional<std::string>> DeviceCipher::Decrypt(std::string_view sealed) const {
  // Input no longer than a nonce, the empty string included, gives no value instead of an error.
  // This differs from a sealed empty string, which is nonce plus tag and opens to a present, empty
  // value.
  if (sealed.size() <= kDeviceNonceSize) return std::optional<std::string>();
  // Shorter than nonce and tag: nothing could have been sealed into it.
  if (sealed.size() < kDeviceNonceSize + kDeviceTagSize) return ErrDeviceDecrypt();
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return base::Error::New("device decrypt: input too large");
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  // Cannot wrap below zero, because shorter input has already returned.
  const size_t body_size = sealed.size() - kDeviceNonceSize - kDeviceTagSize;
  const unsigned char* body = nonce + kDeviceNonceSize;
  // The tag control takes a non-const buffer.
  unsigned char tag[kDeviceTagSize];
  std::memcpy(tag, body + body_size, kDeviceTagSize);
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("cipher");
  int n = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kDeviceTagSize, tag) != 1) {
    return OpenSslError("device decrypt");
  }
  int tail = 0;
  // The final step compares the tag. Until it succeeds the bytes in plain are unauthenticated, so
  // on failure they are wiped and only the fixed error leaves the function.
  if (EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrDeviceDecrypt();
  }
  plain.resize(static_cast<size_t>(n + tail));
  return std::optional<std::string>(std::move(plain));
}

base::Error InitDeviceCrypt(std::string_view seed) {
  auto cipher = DeviceCipher::FromSeed(seed);
  if (!cipher.ok()) return cipher.error();
  Process& p = P();
  std::lock_guard<std::mutex> lock(p.mu);
  // Reached only when the new key was derived, so a failed call keeps the earlier cipher. A call
  // with another seed replaces it, and values sealed before then no longer open.
  p.cipher = std::move(*cipher);
  return {};
}

base::Result<std::string> DeviceEncrypt(std::string_view plain) {
  auto cipher = ProcessCipher();
  if (!cipher.ok()) return cipher.error();
  return cipher->Encrypt(plain);
}

base::Result<std::optional<std::string>> DeviceDecrypt(std::string_view sealed) {
  auto cipher = ProcessCipher();
  if (!cipher.ok()) return cipher.error();
  return cipher->Decrypt(sealed);
}

}  // namespace tavro::services
