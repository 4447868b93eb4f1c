// Test helper: a throw-away PKI made at run time with the crypto library,
// so that no private key is ever committed.
//
// In a fresh temporary folder (removed by the destructor):
//   ca.pem                    the test CA
//   server.pem, server.key    signed by the CA, for "localhost" and 127.0.0.1
//   client.pem, client.key    signed by the CA, common name kClientName
//   nameless.pem, nameless.key  signed by the CA, a subject without common name
//   other.pem, other.key      signed by the CA, common name kOtherClientName
//   foreign.pem, foreign.key  a client signed by another CA
//
// A server of LoopbackServerOptions() and a client of Channel() talk TLS as
// the agent and its user interface do:
//
//   auto server = RpcServer::New(pki->LoopbackServerOptions(), &impl);
//   auto stub = TavroAgent::NewStub(pki->Channel((*server)->Target(), "other"));
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

// Declared only: a test that makes no server or channel here does not pay
// for the gRPC and service headers.
namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace tavro::services {
struct RpcServerOptions;
}  // namespace tavro::services

namespace tavro::services::testing {

inline constexpr const char* kClientName = "ui-client";
inline constexpr const char* kOtherClientName = "other-client";

class TestPki {
 public:
  static base::Result<std::unique_ptr<TestPki>> Make();
  ~TestPki();

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The contents of a file of the folder ("" when unreadable).
  std::string Read(const std::string& name) const;

  // The agent's server on a free loopback port with server.pem, every
  // client required to present a certificate chaining to ca.pem.
  RpcServerOptions LoopbackServerOptions() const;
  // A client trusting ca.pem and presenting `client`.pem with its key
  // ("client", "other", "nameless", "foreign"), or no certificate for "".
  std::shared_ptr<grpc::ChannelCredentials> ClientCredentials(const std::string& client = "client") const;
  // A channel of those credentials to a server of LoopbackServerOptions()
  // at `target`, with connections of its own: clients made one by one do
  // not share one.
  std::shared_ptr<grpc::Channel> Channel(const std::string& target, const std::string& client = "client") const;
  // The same for a process that has only the folder of a PKI made by
  // another (which keeps it).
  static std::shared_ptr<grpc::Channel> ChannelFromDir(const std::string& dir, const std::string& target,
                                                       const std::string& client = "client");

 private:
  TestPki() = default;
  std::string dir_;
};

}  // namespace tavro::services::testing
