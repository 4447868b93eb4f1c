// The server over TCP with TLS: caller identities from client certificates,
// refusal of foreign certificates, reflection; and the server's options.
#include "tavro/services/rpc/rpc_server.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tavro/services/rpc/testing/fake_agent.h"
#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/services/rpc/testing/reflection_client.h"
#include "tavro/services/rpc/testing/test_pki.h"

namespace tavro::services {
namespace {

using testing::Deadline;
using testing::FakeAgent;
using testing::kClientName;
using testing::TestPki;

// One refused option set: `name` labels the case in a failure message, and `error` is the whole
// text New must report, compared for equality and not as a part of it.
struct BadOptionsCase {
  const char* name;
  RpcServerOptions options;
  std::string error;
};

TEST(RpcServer, RefusesBadOptions) {
  // Options that are complete except for the paths given, so a case built here is refused for its
  // files and not for its address.
  auto tls = [](std::string cert, std::string key, std::string ca) {
    RpcServerOptions o;
    o.addr_type = "tcp";
    o.address = "127.0.0.1:0";
    o.tls = true;
    o.cert_file = std::move(cert);
    o.key_file = std::move(key);
    o.client_ca_file = std::move(ca);
    return o;
  };
  // The plain cases fill the first two members of RpcServerOptions by position, so the order of
  // those members matters here. The texts also fix an order of checks: with the CA left empty the
  // answer is about the missing option and not about opening /c.pem, so completeness is judged
  // before files are read.
  const BadOptionsCase cases[] = {
      {"type", {"udp", "127.0.0.1:0"}, "invalid address type \"udp\""},
      {"empty unix", {"unix", ""}, "empty address"},
      {"empty tcp", {"tcp", ""}, "empty address"},
      {"no ca", tls("/c.pem", "/k.pem", ""), "tls needs cert_file, key_file and client_ca_file"},
      {"no cert", tls("", "/k.pem", "/ca.pem"), "tls needs cert_file, key_file and client_ca_file"},
      {"missing file", tls("/nonexistent/c.pem", "/k.pem", "/ca.pem"),
       "open /nonexistent/c.pem: no such file or directory"},
      {"bad listen", {"tcp", "256.1.1.1:0"}, "listen tcp 256.1.1.1:0 failed"},
  };
  UnimplementedTavroAgentServer impl;
  for (const auto& c : cases) {
    auto s = RpcServer::New(c.options, &impl);
    // A case that unexpectedly succeeds ends the test here, because the next line reads the error
    // of a failed result.
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
  }
}

// Fixture with one set of certificates for the whole suite but a new agent and a new server for
// each test, so that what one test records in fake_ cannot satisfy the checks of another.
class TlsServer : public ::testing::Test {
 protected:
  // A fatal failure in here only leaves this function, with pki_ still null; SetUp checks for that
  // before it uses the pointer.
  static void SetUpTestSuite() {
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    // Ownership moves to the raw static pointer. TearDownTestSuite deletes it, which also removes
    // the directory with the key files.
    pki_ = pki.value().release();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    auto s = RpcServer::New(pki_->LoopbackServerOptions(), &fake_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s.value());
    // The options ask for port 0, so this must be the port the system chose.
    EXPECT_GT(server_->Port(), 0);
  }

  // A channel trusting the test CA, presenting `client` ("client",
  // "foreign") or no certificate ("").
  std::shared_ptr<grpc::Channel> Channel(const std::string& client) {
    return pki_->Channel(server_->Target(), client);
  }

  // One unary call, reduced to its status: the tests look at that and at what fake_ recorded, not
  // at the response. The deadline of 30 seconds turns a hanging call into a failed one.
  grpc::Status GetFeatures(const std::shared_ptr<grpc::Channel>& ch) {
    auto stub = TavroAgent::NewStub(ch);
    grpc::ClientContext c;
    c.set_deadline(Deadline());
    Features f;
    return stub->GetFeatures(&c, Empty(), &f);
  }

  static TestPki* pki_;
  FakeAgent fake_;
  // Declared after fake_ and so destroyed before it: the server was given a pointer to fake_.
  std::unique_ptr<RpcServer> server_;
};

TestPki* TlsServer::pki_ = nullptr;

TEST_F(TlsServer, ClientCertificateNamesTheCaller) {
  grpc::Status st = GetFeatures(Channel("client"));
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The fake stores the identity before it answers, so it can be read as soon as the call has
  // returned.
  EXPECT_EQ(fake_.identity(), kClientName);
  EXPECT_FALSE(fake_.internal());
}

// Any local process could connect; without a certificate of the agent's CA
// it gets no further than the handshake.
TEST_F(TlsServer, ClientWithoutCertificateIsRefusedAtTheHandshake) {
  grpc::Status st = GetFeatures(Channel(""));
  // A client whose connection fails in the handshake sees UNAVAILABLE, not a status chosen by the
  // service.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_FALSE(fake_.reached());
}

TEST_F(TlsServer, OversizedRequestIsRefusedBeforeTheHandler) {
  // A valid GeneralOptions whose proxy server is 2 MiB long.
  GeneralOptions big;
  // 2 << 20 is 2,097,152 bytes. That is below gRPC's default receive limit of 4 MiB, so the
  // refusal shows that the server has a lower limit of its own.
  big.mutable_proxy()->set_server(std::string(2 << 20, 'x'));
  grpc::Status st =
      testing::RawUnary(Channel("client"), "/services.TavroAgent/SetGeneralOptions", big.SerializeAsString());
  // The code tells the two outcomes apart: had the request reached the fake, SetGeneralOptions
  // would have answered UNKNOWN.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_FALSE(fake_.reached());
  // The connection's other calls are unaffected.
  EXPECT_TRUE(GetFeatures(Channel("client")).ok());
}

// A verified certificate without a common name is the identity "", not "*":
// it must not borrow the rights of callers without a certificate.
TEST_F(TlsServer, CertificateWithoutCommonNameIsTheEmptyIdentity) {
  grpc::Status st = GetFeatures(Channel("nameless"));
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Needed beside the identity check: the fake's identity is "" before any call too, so only this
  // shows that the empty name was recorded from the call.
  EXPECT_TRUE(fake_.reached());
  EXPECT_EQ(fake_.identity(), "");
  EXPECT_FALSE(fake_.internal());
}

TEST_F(TlsServer, CertificateOfAForeignCaIsRefusedAtTheHandshake) {
  // This certificate has the same common name as "client" and differs in its issuer, so the
  // refusal depends on the CA and not on the name.
  grpc::Status st = GetFeatures(Channel("foreign"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_FALSE(fake_.reached());
}

TEST_F(TlsServer, StreamsAndErrorsOverTls) {
  auto stub = TavroAgent::NewStub(Channel("client"));
  {
    // A ClientContext serves a single call, hence a new one in each block.
    grpc::ClientContext c;
    c.set_deadline(Deadline());
    auto reader = stub->ScanStart(&c, Scan());
    ScanEvent ev;
    int n = 0;
    while (reader->Read(&ev)) n++;
    // Read returns false at a normal end and on an error alike; only Finish tells which it was.
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(n, 3);
    EXPECT_EQ(fake_.identity(), kClientName);
  }
  {
    grpc::ClientContext c;
    c.set_deadline(Deadline());
    Empty out;
    grpc::Status st = stub->SetGeneralOptions(&c, GeneralOptions(), &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // The text holds quotes, a two-byte UTF-8 character and a percent sign, and must arrive
    // unchanged.
    EXPECT_EQ(st.error_message(), testing::kFakeErrorText);
  }
}

TEST_F(TlsServer, ReflectionServesTheSchema) {
  auto ch = Channel("client");
  testing::ServerReflectionRequest req;
  testing::ServerReflectionResponse resp;
  req.set_list_services("");
  grpc::Status st = testing::Reflect(ch, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  bool listed = false;
  // Other services may be listed as well, so one match is enough.
  for (const auto& svc : resp.list_services_response().service()) {
    listed = listed || svc.name() == "services.TavroAgent";
  }
  EXPECT_TRUE(listed) << resp.DebugString();

  req.set_file_containing_symbol("services.TavroAgent");
  resp.Clear();
  st = testing::Reflect(ch, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_GE(resp.file_descriptor_response().file_descriptor_proto_size(), 1)
      << resp.DebugString();
  google::protobuf::FileDescriptorProto file;
  // Each descriptor arrives as serialized bytes. The file that declares the symbol is expected at
  // index 0, ahead of any files it depends on.
  ASSERT_TRUE(file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "tavro.proto");
  EXPECT_EQ(file.package(), "services");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).name(), "TavroAgent");
  // The same number as kTavroAgentMethodCount, written out: adding an operation to the schema
  // means changing both.
  EXPECT_EQ(file.service(0).method_size(), 37);

  // The other way to look up a schema, by file name, which is how a client can fetch the imports
  // of a file it already has.
  req.set_file_by_filename("tavro.proto");
  resp.Clear();
  st = testing::Reflect(ch, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_GE(resp.file_descriptor_response().file_descriptor_proto_size(), 1);
}

// The socket file of a server without TLS, and what is at the path before.
class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X's.
    char tmpl[] = "/tmp/tavro-sock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.sock";
  }
  // rmdir removes only an empty directory, so the socket file goes first. If the server has
  // already removed it, unlink fails and that is ignored.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  base::Result<std::unique_ptr<RpcServer>> Listen(bool tls = false) {
    RpcServerOptions o;
    o.addr_type = "unix";
    o.address = path_;
    o.tls = tls;
    return RpcServer::New(o, &fake_);
  }

  FakeAgent fake_;
  std::string dir_;
  std::string path_;
};

TEST_F(UnixSocket, PlainSocketIsPrivateFromTheStartAndGoneAfterTheServer) {
  // A permissive umask must not leak into the socket's mode.
  const mode_t old = umask(0);
  auto s = Listen();
  // Put back before the first ASSERT, which could otherwise leave the test with a umask of 0 for
  // the whole process.
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  struct stat st;
  // lstat does not follow links, so a symbolic link to a socket would fail the type check below.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_uid, geteuid());
  // The process umask is back as it was.
  const mode_t now = umask(old);
  EXPECT_EQ(now, old);

  auto ch = grpc::CreateChannel(s.value()->Target(), grpc::InsecureChannelCredentials());
  auto stub = TavroAgent::NewStub(ch);
  grpc::ClientContext c;
  c.set_deadline(Deadline());
  Features f;
  EXPECT_TRUE(stub->GetFeatures(&c, Empty(), &f).ok());
  EXPECT_EQ(fake_.identity(), "*");

  // The client channel is still open here; destroying the server alone has to remove the file.
  s.value().reset();
  EXPECT_NE(lstat(path_.c_str(), &st), 0);
}

TEST_F(UnixSocket, FileAlreadyAtThePathFailsTheListenAndStays) {
  // `make` puts a file at the given path, `error` is the end of the expected text after the path,
  // and `socket` says which kind of file must still be there afterwards.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;
    bool socket;
  };
  const Case cases[] = {
      {"stale socket",
       [](const std::string& p) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // A path too long for sun_path would be cut and not overrun it; the one used here has 33
         // characters.
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
         // A failed ASSERT leaves only this lambda, not the test around it.
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         close(fd);  // the file outlives the socket, as after a crash
       },
       "bind: address already in use", true},
      {"regular file",
       [](const std::string& p) { std::ofstream(p) << "keep me"; },
       "bind: file exists and is not a socket", false},
  };
  for (const Case& c : cases) {
    c.make(path_);
    auto s = Listen();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Text(), "listen unix " + path_ + ": " + c.error) << c.name;
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0) << c.name << ": the file was removed";
    EXPECT_EQ(S_ISSOCK(st.st_mode), c.socket) << c.name;
    // The next case needs a free path: an ofstream cannot open a socket left there.
    unlink(path_.c_str());
  }
}

}  // namespace
}  // namespace tavro::services
