// The gRPC server of the local service: listens on a unix socket or on TCP,
// plaintext or TLS, with the service and server reflection registered.
//
// With TLS the server asks every client for a certificate and verifies the
// one it gets against the client CA (GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND
// _VERIFY): a client without a certificate is served as "*", a certificate
// that does not verify ends the handshake.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "core/base/error.h"
#include "tavro/services/grpc_adapter.h"
#include "tavro/services/tavro_agent_server.h"

namespace tavro::services {

struct RpcServerOptions {
  // "unix": `address` is a socket path; "tcp": host:port, port 0 picks a
  // free one.
  std::string addr_type = "unix";
  std::string address;
  // TLS on: the server's certificate chain and key, and the CA that client
  // certificates must chain to, all PEM files. All three are needed.
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
};

class RpcServer {
 public:
  // Listens and starts serving `impl` (not owned; it must outlive the
  // server). Errors: "invalid address type \"x\"", "empty address", an
  // unreadable PEM file ("open /x: no such file or directory"), "tls needs
  // cert_file, key_file and client_ca_file", "listen tcp 1.2.3.4:5 failed".
  static base::Result<std::unique_ptr<RpcServer>> New(const RpcServerOptions& options,
                                                      TavroAgentServer* impl);
  // Stop, then removes the unix socket file.
  ~RpcServer();

  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // What a client dials: "unix:/path" or "host:port" with the chosen port.
  const std::string& Target() const { return target_; }
  // The TCP port listened on; 0 for a unix socket.
  int Port() const { return port_; }

  // Ends every call in flight (their contexts are cancelled) and stops
  // serving; returns when all handlers have returned. Safe to call again.
  void Stop();

 private:
  RpcServer() = default;

  RpcServerOptions options_;
  std::string target_;
  int port_ = 0;
  std::unique_ptr<GrpcAdapter> adapter_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
};

}  // namespace tavro::services
