// The gRPC server of the local service: listens on a unix socket or on TCP,
// plaintext or TLS, with the service and server reflection registered.
//
// With TLS every client must present a certificate that chains to the
// client CA (GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY): a
// client without one, or with one of another CA, fails the handshake. A
// verified client whose common name has no permissions of its own is then
// served with those of "*".
//
// A unix socket without TLS is created mode 0600: nothing else tells its
// callers apart. A file already at the socket path fails the listen and is
// left alone (a socket is removed only by the server that made it).
//
// Connections that have not finished the TLS handshake are dropped after
// `handshake_timeout`: anyone on the machine can open them, and each holds
// a descriptor of the agent. On TCP a watchdog looks every
// kListenerCheckInterval at the accept queue of the server's listening
// sockets: gRPC gives a listener up for good when accept fails (out of
// descriptors, say), and the queue then only grows. A listener whose queue
// stays non-empty for kListenerStuckChecks looks is replaced by a new
// server on the same port; the old one keeps serving the connections it
// already holds until the next replacement or Stop.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "tavro/services/rpc/grpc_adapter.h"
#include "tavro/services/rpc/tavro_agent_server.h"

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
  // Larger messages are refused with RESOURCE_EXHAUSTED before any handler
  // runs. Requests of the service are small; replies carry at most a list
  // of features, options or one scan report.
  int max_receive_message_size = 1 << 20;
  int max_send_message_size = 4 << 20;
  // Threads the server may run, pollers and calls of every kind together;
  // a call that finds none free is answered RESOURCE_EXHAUSTED at once. A
  // server replaced for a stuck listener keeps its own until it goes.
  int max_threads = 128;
  // A connection that has not finished its handshake by then is closed.
  std::chrono::milliseconds handshake_timeout{5000};
  // Told why a listener was replaced, or why replacing it failed.
  std::function<void(const std::string&)> on_listener_event;
};

inline constexpr std::chrono::milliseconds kListenerCheckInterval{1000};
inline constexpr int kListenerStuckChecks = 3;

class RpcServer {
 public:
  // Listens and starts serving `impl` (not owned; it must outlive the
  // server). Errors: "invalid address type \"x\"", "empty address", an
  // unreadable PEM file ("open /x: no such file or directory"), "tls needs
  // cert_file, key_file and client_ca_file", "listen tcp 1.2.3.4:5 failed",
  // "listen unix /x: bind: address already in use" (a socket file is there)
  // or "... file exists and is not a socket".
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

  // How many times a stuck listener was replaced.
  int Rebuilds() const;

 private:
  // One built gRPC server with the adapter it serves.
  struct Instance {
    std::unique_ptr<grpc::ResourceQuota> quota;
    std::unique_ptr<GrpcAdapter> adapter;  // outlives server
    std::unique_ptr<grpc::Server> server;
    void Shutdown();
  };

  RpcServer() = default;
  static int Cores();
  base::Result<Instance> Build(const std::string& listen, int* port) const;
  void WatchListener();
  void Rebuild();

  RpcServerOptions options_;
  TavroAgentServer* impl_ = nullptr;
  std::shared_ptr<grpc::ServerCredentials> creds_;
  std::string target_;
  int port_ = 0;
  mutable std::mutex mu_;
  Instance current_;
  // The server a rebuild replaced: it still serves its own connections.
  Instance retired_;
  int rebuilds_ = 0;
  bool stopped_ = false;
  base::Context watch_stop_;
  std::thread watcher_;  // last: stops first
};

}  // namespace tavro::services
