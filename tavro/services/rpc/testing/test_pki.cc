#include "tavro/services/rpc/testing/test_pki.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/file.h"
#include "tavro/services/rpc/rpc_server.h"

namespace tavro::services::testing {
namespace {

base::Error Run(const std::string& dir, const std::string& args) {
  std::string cmd = "cd '" + dir + "' && openssl " + args + " >>openssl.log 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) return base::Errorf("openssl %s: exit %d", args.c_str(), rc);
  return {};
}

std::string Contents(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::string& dir, const std::string& client) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = Contents(dir + "/ca.pem");
  if (!client.empty()) {
    o.pem_private_key = Contents(dir + "/" + client + ".key");
    o.pem_cert_chain = Contents(dir + "/" + client + ".pem");
  }
  return grpc::SslCredentials(o);
}

base::Error Write(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return out ? base::Error() : base::Errorf("write %s failed", path.c_str());
}

}  // namespace

base::Result<std::unique_ptr<TestPki>> TestPki::Make() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavro-pki-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Error::FromErrno(errno);
  std::unique_ptr<TestPki> pki(new TestPki());
  pki->dir_ = buf.data();
  const std::string& d = pki->dir_;

  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  TAVRO_RETURN_IF_ERROR(Write(d + "/server.ext",
                              "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                              "extendedKeyUsage=serverAuth\n"));
  TAVRO_RETURN_IF_ERROR(Write(d + "/client.ext", "extendedKeyUsage=clientAuth\n"));
  for (const char* ca : {"ca", "foreign-ca"}) {
    TAVRO_RETURN_IF_ERROR(Run(d, "req -x509 " + key + " -days 2 -subj '/CN=" + ca +
                                     "' -keyout " + ca + ".key -out " + ca + ".pem"));
  }
  struct Leaf {
    const char* name;
    std::string subject;
    const char* ca;
    const char* ext;
  };
  for (const Leaf& l : {Leaf{"server", "/CN=localhost", "ca", "server.ext"},
                        Leaf{"client", "/CN=" + std::string(kClientName), "ca", "client.ext"},
                        Leaf{"nameless", "/O=tavro-test", "ca", "client.ext"},
                        Leaf{"other", "/CN=" + std::string(kOtherClientName), "ca", "client.ext"},
                        Leaf{"foreign", "/CN=" + std::string(kClientName), "foreign-ca",
                             "client.ext"}}) {
    std::string n = l.name;
    TAVRO_RETURN_IF_ERROR(Run(d, "req -new " + key + " -subj '" + l.subject + "' -keyout " + n +
                                     ".key -out " + n + ".csr"));
    TAVRO_RETURN_IF_ERROR(Run(d, "x509 -req -days 2 -in " + n + ".csr -CA " + l.ca +
                                     ".pem -CAkey " + l.ca + ".key -CAcreateserial -extfile " +
                                     l.ext + " -out " + n + ".pem"));
  }
  return pki;
}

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
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(target, Credentials(dir, client), args);
}

}  // namespace tavro::services::testing
