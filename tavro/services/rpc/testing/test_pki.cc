/*
 * Makes throwaway certificate authorities on disk and builds both ends of a TLS connection from
 * them. Make creates a temporary directory, issues two self-signed CAs and five leaf certificates,
 * saves each as a .key and .pem pair, and returns the object that owns the directory. Server
 * options name these files by path, while client credentials read their contents when they are
 * created. The object must therefore outlive the creation of servers and channels; its destructor
 * removes the directory.
 */
#include "tavro/services/rpc/testing/test_pki.h"

#include <grpcpp/create_channel.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/file.h"
#include "tavro/services/rpc/rpc_server.h"

namespace tavro::services::testing {
namespace {

// Keys and certificates are made with the crypto library in process: a dozen
// runs of the openssl command cost about half a CPU-second per fixture, and
// many tests make one.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate with its private key. It can only be moved, so an issuer is passed around by
// pointer.
struct Issued {
  Key key;
  Cert cert;
};

// Adds one extension written in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// key identifiers are computed from `cert` and `issuer`, which are the same object for a
// self-signed certificate.
base::Error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::Errorf("certificate extension %s refused", value);
  // The certificate takes a copy, so `ext` is freed here whether or not this succeeds; -1 appends
  // it.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? base::Error() : base::Errorf("certificate extension %s not added", value);
}

// A P-256 key and a two-day certificate for `subject` ("CN=..." or
// "O=..."), signed by `ca` or by itself as a CA when `ca` is null.
base::Result<Issued> Issue(const std::string& subject, const Issued* ca,
                           const std::vector<std::pair<int, const char*>>& exts, long serial) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return base::Errorf("key generation failed");
  X509* c = out.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from a minute ago, so that a slightly slow clock does not find the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  // Splits at the first '=': "CN=localhost" becomes the field "CN" and the value "localhost".
  std::string field = subject.substr(0, subject.find('='));
  std::string value = subject.substr(subject.find('=') + 1);
  X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  // Without a `ca` the issuer is the certificate itself, so its subject must be filled in before
  // the issuer name is copied from it.
  X509* issuer = ca ? ca->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  X509_set_pubkey(c, out.key.get());
  for (const auto& [nid, text] : exts) TAVRO_RETURN_IF_ERROR(AddExt(c, issuer, nid, text));
  // The hash is taken over the public key, which must be set by now. This comes before the
  // authority identifier, because a self-signed certificate takes that from its own subject
  // identifier.
  TAVRO_RETURN_IF_ERROR(AddExt(c, c, NID_subject_key_identifier, "hash"));
  TAVRO_RETURN_IF_ERROR(AddExt(c, issuer, NID_authority_key_identifier, "keyid:always"));
  // Signing comes last, since the signature covers all the fields and extensions set above. The
  // result is the signature's length, and 0 means failure.
  if (X509_sign(c, ca ? ca->key.get() : out.key.get(), EVP_sha256()) == 0) {
    return base::Errorf("signing %s failed", subject.c_str());
  }
  return out;
}

base::Error Save(const std::string& dir, const std::string& name, const Issued& it) {
  std::string key_path = dir + "/" + name + ".key";
  std::string cert_path = dir + "/" + name + ".pem";
  std::unique_ptr<FILE, int (*)(FILE*)> k(fopen(key_path.c_str(), "w"), fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> c(fopen(cert_path.c_str(), "w"), fclose);
  if (!k || !c) return base::Errorf("cannot write %s", name.c_str());
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  if (PEM_write_PrivateKey(k.get(), it.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_X509(c.get(), it.cert.get()) != 1) {
    return base::Errorf("cannot write %s", name.c_str());
  }
  return {};
}

// A file that cannot be read gives "" and not an error.
std::string Contents(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

// `client` is the base name of a saved pair: "nameless" reads nameless.key and nameless.pem. When
// it is empty both fields stay unset and the client presents no certificate.
std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::string& dir, const std::string& client) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = Contents(dir + "/ca.pem");
  if (!client.empty()) {
    o.pem_private_key = Contents(dir + "/" + client + ".key");
    o.pem_cert_chain = Contents(dir + "/" + client + ".pem");
  }
  return grpc::SslCredentials(o);
}


}  // namespace

base::Result<std::unique_ptr<TestPki>> TestPki::Make() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
  // root.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavro-pki-XXXXXX";
  // mkdtemp changes its argument in place, so it gets a writable copy with its own terminating
  // zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Error::FromErrno(errno);
  std::unique_ptr<TestPki> pki(new TestPki());
  // Set before anything is saved: from here on an early return destroys `pki`, and with it the
  // directory and its files.
  pki->dir_ = buf.data();
  const std::string& d = pki->dir_;

  const std::vector<std::pair<int, const char*>> ca_ext = {
      {NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  const std::vector<std::pair<int, const char*>> server_ext = {
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}, {NID_ext_key_usage, "serverAuth"}};
  const std::vector<std::pair<int, const char*>> client_ext = {{NID_ext_key_usage, "clientAuth"}};
  // Counts on through all certificates, 1 and 2 for the CAs and 3 to 7 for the leaves, so no
  // issuer uses a number twice.
  long serial = 1;
  base::Result<Issued> ca = Issue("CN=ca", nullptr, ca_ext, serial++);
  base::Result<Issued> foreign_ca = Issue("CN=foreign-ca", nullptr, ca_ext, serial++);
  if (!ca.ok()) return ca.error();
  if (!foreign_ca.ok()) return foreign_ca.error();
  TAVRO_RETURN_IF_ERROR(Save(d, "ca", *ca));
  TAVRO_RETURN_IF_ERROR(Save(d, "foreign-ca", *foreign_ca));
  // The pointers borrow the CAs and extension lists above, which outlive the loop.
  struct Leaf {
    const char* name;
    std::string subject;
    const Issued* ca;
    const std::vector<std::pair<int, const char*>>* ext;
  };
  for (const Leaf& l : {Leaf{"server", "CN=localhost", &*ca, &server_ext},
                        Leaf{"client", "CN=" + std::string(kClientName), &*ca, &client_ext},
                        Leaf{"nameless", "O=tavro-test", &*ca, &client_ext},
                        Leaf{"other", "CN=" + std::string(kOtherClientName), &*ca, &client_ext},
                        Leaf{"foreign", "CN=" + std::string(kClientName), &*foreign_ca, &client_ext}}) {
    base::Result<Issued> leaf = Issue(l.subject, l.ca, *l.ext, serial++);
    if (!leaf.ok()) return leaf.error();
    TAVRO_RETURN_IF_ERROR(Save(d, l.name, *leaf));
  }
  return pki;
}

// The overload with an error code keeps a failed removal from throwing out of the destructor.
TestPki::~TestPki() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TestPki::Read(const std::string& name) const { return Contents(Path(name)); }

RpcServerOptions TestPki::LoopbackServerOptions() const {
  RpcServerOptions o;
  o.addr_type = "tcp";
  o.address = "127.0.0.1:0";
  o.tls = true;
  o.cert_file = Path("server.pem");
  o.key_file = Path("server.key");
  o.client_ca_file = Path("ca.pem");
  return o;
}

std::shared_ptr<grpc::ChannelCredentials> TestPki::ClientCredentials(const std::string& client) const {
  return Credentials(dir_, client);
}

std::shared_ptr<grpc::Channel> TestPki::Channel(const std::string& target, const std::string& client) const {
  return ChannelFromDir(dir_, target, client);
}

std::shared_ptr<grpc::Channel> TestPki::ChannelFromDir(const std::string& dir, const std::string& target,
                                                       const std::string& client) {
  grpc::ChannelArguments args;
  // The server certificate names "localhost" and 127.0.0.1; targets name
  // the address.
  args.SetSslTargetNameOverride("localhost");
  // Channels may otherwise share connections through a pool common to the process; with a pool of
  // its own, each channel makes its own handshake.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(target, Credentials(dir, client), args);
}

}  // namespace tavro::services::testing
