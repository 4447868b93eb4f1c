/*
 * Turns an endpoint section into listening options for the RPC server and checks the TLS material
 * they name. With TLS on, NewGrpcOptions reads key, certificate and CA into memory, and
 * CheckKeyPair and CountCertificates parse those copies through OpenSSL memory BIOs. The options
 * carry only the file paths, so the contents read here serve the checks alone and are then
 * dropped.
 */
#include "tavro/agent/security/grpc_options.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

namespace tavro::agent::security {
namespace {

// A PEM item is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxItemSize = 1 << 20;

// A file of exactly 1048576 bytes still passes. An empty file is no error here; the PEM checks
// reject it later.
base::Result<std::string> ReadItem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::FsError("open", path, errno != 0 ? errno : ENOENT);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::FsError("read", path, EIO);
  std::string data = ss.str();
  if (data.size() > kMaxItemSize) return base::Errorf("read %s: file too large", path.c_str());
  return data;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string in place without copying it, so `data` must outlive the result. The
// size limit in ReadItem keeps the cast to int in range.
Bio MemBio(const std::string& data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Reports the oldest queued error and drops the rest, so that leftovers are not blamed on a later
// OpenSSL call.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Only the first certificate in `cert_pem` is compared with the key, so the server's own
// certificate has to come before any others in that item.
base::Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  Bio cb = MemBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Errorf("invalid server key pair: certificate: %s", OpenSslError().c_str());
  Bio kb = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Errorf("invalid server key pair: key: %s", OpenSslError().c_str());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // A mismatch leaves an entry in the thread's OpenSSL error queue.
    ERR_clear_error();
    return base::Error::New("invalid server key pair: private key does not match public key");
  }
  return {};
}

// Each read continues where the last one ended, and the first failure ends the count: two good
// blocks followed by a broken one give 2.
int CountCertificates(const std::string& pem) {
  Bio b = MemBio(pem);
  int n = 0;
  while (std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr))) n++;
  ERR_clear_error();  // the end of the data reads as an error
  return n;
}

}  // namespace

std::string TlsFolder(const std::string& home) { return home + "/" + std::string(kTlsFolder); }

base::Result<services::RpcServerOptions> NewGrpcOptions(const EndpointConfig& endpoint, const std::string& home,
                                                        const log::Logger& logger) {
  services::RpcServerOptions o;
  o.addr_type = endpoint.addr_type;
  o.address = endpoint.address;
  o.tls = endpoint.ssl;
  if (!endpoint.ssl) {
    // Without TLS no file is read and the three path fields stay unset; a "unix" endpoint gets no
    // warning.
    if (endpoint.addr_type == "tcp") {
      logger.Warn("serving without tls: every local process reaches the service with the permissions of \"*\"",
                  {{"address", endpoint.address}});
    }
    return o;
  }
  const std::string dir = TlsFolder(home);
  o.key_file = dir + "/" + std::string(kServerKeyItem);
  o.cert_file = dir + "/" + std::string(kServerCertItem);
  o.client_ca_file = dir + "/" + std::string(kCaCertItem);
  auto key = ReadItem(o.key_file);
  if (!key.ok()) return key.error();
  auto cert = ReadItem(o.cert_file);
  if (!cert.ok()) return cert.error();
  auto ca = ReadItem(o.client_ca_file);
  if (!ca.ok()) return ca.error();
  TAVRO_RETURN_IF_ERROR(CheckKeyPair(*cert, *key));
  if (CountCertificates(*ca) == 0) return base::Error::New("failed to build cert pool");
  return o;
}

}  // namespace tavro::agent::security
