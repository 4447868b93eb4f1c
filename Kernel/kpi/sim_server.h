// The simulator's socket server: serves user-space processes the services
// that loaded drivers publish. Only the superuser is admitted: the socket is
// created mode 0600 and every peer's credentials are checked.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Kernel/kpi/sim_protocol.h"

namespace kpi::sim {

struct ServerOptions {
  std::string socket_path = SocketPath();
  // Connections served at once (user clients, injectors, queries).
  int max_connections = 64;
  // Uid admitted besides 0; tests that cannot change uid leave it at 0.
  uint32_t admitted_uid = 0;
};

class SimServer {
 public:
  // `on_unload` runs (on a connection thread) when a client asks the
  // simulator to stop.
  SimServer(ServerOptions options, std::function<void()> on_unload);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Creates the socket and starts accepting; false with errno on failure.
  bool Start();
  // Closes the socket, ends every connection (a user client's owner dying)
  // and joins every thread.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void AcceptLoop();
  void Serve(Connection* c);
  void Reap();

  ServerOptions options_;
  std::function<void()> on_unload_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread accept_thread_;  // last: joined before the rest goes
};

// Performs one access through the kauth scopes; the kauth answer.
int PerformAccess(const InjectRequest& request);

}  // namespace kpi::sim
