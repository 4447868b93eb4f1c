/*
 * Tests NewGrpcOptions against real PEM files written to a temporary agent home. The fixture makes
 * a fresh test PKI and copies its files under the item names the agent expects; each test then
 * calls NewGrpcOptions and looks at the options, the error text or the captured log.
 */
#include "tavro/agent/security/grpc_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/services/rpc/testing/test_pki.h"

namespace tavro::agent::security {
namespace {

using services::testing::TestPki;

class GrpcOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = std::move(*pki);
    // WriteFile puts the items straight into this folder, so it is made before the first Install.
    std::filesystem::create_directories(TlsFolder(home_.path()));
    logger_ = log::Logger(log_out_, log::LoggerOptions{});
  }
  // Puts the test PKI's file `from` in the home as `item`.
  void Install(std::string_view item, const std::string& from) {
    base::testing::WriteFile(Item(item), pki_->Read(from));
  }
  std::string Item(std::string_view item) const { return TlsFolder(home_.path()) + "/" + std::string(item); }
  void InstallAll() {
    Install(kServerKeyItem, "server.key");
    Install(kServerCertItem, "server.pem");
    Install(kCaCertItem, "ca.pem");
  }
  // Joins all lines logged since the fixture was built; nothing clears them between two calls
  // within a test.
  std::string Log() const {
    std::string all;
    for (const std::string& l : log_out_->Lines()) all += l + "\n";
    return all;
  }

  std::unique_ptr<TestPki> pki_;
  base::testing::TempDir home_;
  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  log::Logger logger_;
};

EndpointConfig Endpoint(std::string type, bool ssl) {
  EndpointConfig e;
  e.addr_type = std::move(type);
  // Port 0 lets the system pick a free port, so the server built in the first test cannot clash
  // with one already in use.
  e.address = e.addr_type == "tcp" ? "127.0.0.1:0" : "/tmp/x.sock";
  e.ssl = ssl;
  return e;
}

TEST_F(GrpcOptions, TlsItemsFromTheHome) {
  InstallAll();
  auto o = NewGrpcOptions(Endpoint("tcp", true), home_.path(), logger_);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->key_file, Item(kServerKeyItem));
  EXPECT_EQ(o->cert_file, Item(kServerCertItem));
  EXPECT_EQ(o->client_ca_file, Item(kCaCertItem));
  EXPECT_EQ(o->addr_type, "tcp");
  // The options serve: RpcServer takes them as they are.
  services::UnimplementedTavroAgentServer impl;
  auto s = services::RpcServer::New(*o, &impl);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(Log().find("without tls"), std::string::npos);
}

TEST_F(GrpcOptions, BadMaterialFailsConstruction) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  };
  // Each case spoils one item of a complete set. The client key is well formed but belongs to
  // another certificate, so it passes parsing and fails only at the comparison.
  const Case cases[] = {
      {"no key", [&] { std::filesystem::remove(Item(kServerKeyItem)); },
       "open " + Item(kServerKeyItem) + ": no such file or directory"},
      {"no certificate", [&] { std::filesystem::remove(Item(kServerCertItem)); },
       "open " + Item(kServerCertItem) + ": no such file or directory"},
      {"no ca", [&] { std::filesystem::remove(Item(kCaCertItem)); },
       "open " + Item(kCaCertItem) + ": no such file or directory"},
      {"key of another certificate", [&] { Install(kServerKeyItem, "client.key"); },
       "invalid server key pair: private key does not match public key"},
      {"ca item without a certificate", [&] { base::testing::WriteFile(Item(kCaCertItem), "not pem\n"); },
       "failed to build cert pool"},
  };
  for (const Case& c : cases) {
    // Writes all three items again, which undoes what the previous case removed or replaced.
    InstallAll();
    c.spoil();
    auto o = NewGrpcOptions(Endpoint("tcp", true), home_.path(), logger_);
    ASSERT_FALSE(o.ok()) << c.name;
    EXPECT_EQ(o.error().Text(), c.error) << c.name;
  }
  // The last case left the CA item unreadable as PEM. The certificate error still comes out,
  // because the key pair is checked before the CA.
  base::testing::WriteFile(Item(kServerCertItem), "garbage");
  auto o = NewGrpcOptions(Endpoint("tcp", true), home_.path(), logger_);
  ASSERT_FALSE(o.ok());
  // rfind from position 0 matches only a prefix; the rest of the message is OpenSSL's own text and
  // is not pinned down.
  EXPECT_EQ(o.error().Text().rfind("invalid server key pair: certificate: ", 0), 0u) << o.error().Text();
}

TEST_F(GrpcOptions, PlainTcpWarnsPlainUnixDoesNot) {
  auto unix_opts = NewGrpcOptions(Endpoint("unix", false), home_.path(), logger_);
  ASSERT_TRUE(unix_opts.ok());
  EXPECT_FALSE(unix_opts->tls);
  // Has to come before the tcp call below, whose warning would stay in the same log.
  EXPECT_EQ(Log().find("without tls"), std::string::npos);

  auto tcp = NewGrpcOptions(Endpoint("tcp", false), home_.path(), logger_);
  ASSERT_TRUE(tcp.ok());
  EXPECT_FALSE(tcp->tls);
  EXPECT_NE(Log().find("serving without tls: every local process reaches the service with the permissions of"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace tavro::agent::security
