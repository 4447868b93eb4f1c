// tgateway's engine: a gateway that serves AgentService on one address,
// plaintext or TLS (optionally requiring a client certificate of a given
// CA), answering each call from a JSON script read again at every call and
// appending every request it receives to a log, one JSON line each.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tavro::cloud::tgateway {

struct Options {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string script;                  // JSON script; missing file: empty answers
  std::string log;                     // request log; empty: none
  std::string cert, key;               // PEM; both set: TLS
  std::string client_ca;               // PEM; set: a client certificate of it is required
};

// The script format, as --help prints it.
extern const char* const kScriptHelp;

class GatewaySim {
 public:
  static base::Result<std::unique_ptr<GatewaySim>> Start(const Options& options);
  ~GatewaySim();

  int port() const { return port_; }
  // Ends delayed answers and stops serving.
  void Shutdown();
  void Wait();

 private:
  class Service;
  GatewaySim() = default;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tavro::cloud::tgateway
