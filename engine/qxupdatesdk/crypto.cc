/*
 * Makes and checks Ed25519 signatures through OpenSSL's EVP calls, creates key pairs and reads key
 * files whole. Signatures travel as hex text: signing ends by encoding the raw bytes and verifying
 * starts by decoding them, so the output of one feeds the other. OpenSSL objects and C streams sit
 * in unique_ptrs with matching deleters, which lets the early returns free what was acquired.
 * Failures come back as false, an empty string or nullopt, without a reason.
 */
#include "engine/qxupdatesdk/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tavro::qxupdatesdk {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using File = std::unique_ptr<FILE, FileClose>;

// Takes both cases, so 'a' and 'A' both give 10. Other characters give -1, which the caller must
// test before shifting.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> ReadKeyFile(const std::string& path) {
  File f(fopen(path.c_str(), "re"));
  if (!f) return std::nullopt;
  // One byte more than the 64 KiB limit: a completely filled buffer means the file is too long,
  // while a file of exactly 65536 bytes passes.
  std::string text(64 * 1024 + 1, '\0');
  size_t n = fread(text.data(), 1, text.size(), f.get());
  if (ferror(f.get()) || n == text.size()) return std::nullopt;
  text.resize(n);
  return text;
}

bool VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature_hex) {
  if (!signature_hex.empty() && signature_hex.back() == '\n') signature_hex.remove_suffix(1);
  if (signature_hex.size() != 128) return false;
  unsigned char sig[64];
  for (size_t i = 0; i < 64; ++i) {
    int hi = HexDigit(signature_hex[2 * i]), lo = HexDigit(signature_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "3f" gives hi 3 and lo 15, so the byte is 3 * 16 + 15 = 63.
    sig[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (public_key_pem.size() > 64 * 1024) return false;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return false;
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types too, such as RSA, so the type is checked before the key
  // is used.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing. Success is exactly 1;
  // OpenSSL may also return 0 or a negative value.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, sizeof sig,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string SignEd25519(const std::string& private_key_file, std::string_view message) {
  File f(fopen(private_key_file.c_str(), "re"));
  if (!f) return "";
  Pkey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return "";
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  // Holds the room in `sig` before the call and the number of bytes written after it.
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return "";
  }
  return engine::HexEncode(sig, len);
}

bool GenerateEd25519(const std::string& private_key_file, const std::string& public_key_file) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return false;
  }
  Pkey key(raw);
  ::unlink(private_key_file.c_str());
  int fd = ::open(private_key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  File priv(fdopen(fd, "w"));
  // Once fdopen succeeds the stream owns the descriptor; until then it must be closed by hand.
  if (!priv) {
    ::close(fd);
    return false;
  }
  File pub(fopen(public_key_file.c_str(), "we"));
  return pub &&
         PEM_write_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_PUBKEY(pub.get(), key.get()) == 1;
}

}  // namespace tavro::qxupdatesdk
