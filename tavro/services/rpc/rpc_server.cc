#include "tavro/services/rpc/rpc_server.h"

#include <absl/synchronization/mutex.h>
#include <dirent.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace tavro::services {
namespace {

// PEM files of certificates and keys are small; anything larger is not one.
constexpr std::streamsize kMaxPemSize = 1 << 20;

base::Result<std::string> ReadPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::FsError("open", path, errno != 0 ? errno : ENOENT);
  std::string data;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(data.size()) > kMaxPemSize) {
      return base::Errorf("read %s: file too large", path.c_str());
    }
  }
  if (in.bad()) return base::FsError("read", path, EIO);
  return data;
}

base::Result<std::shared_ptr<grpc::ServerCredentials>> Credentials(const RpcServerOptions& o) {
  if (!o.tls) return grpc::InsecureServerCredentials();
  if (o.cert_file.empty() || o.key_file.empty() || o.client_ca_file.empty()) {
    return base::Error::New("tls needs cert_file, key_file and client_ca_file");
  }
  auto cert = ReadPem(o.cert_file);
  if (!cert.ok()) return cert.error();
  auto key = ReadPem(o.key_file);
  if (!key.ok()) return key.error();
  auto ca = ReadPem(o.client_ca_file);
  if (!ca.ok()) return ca.error();
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = std::move(ca.value());
  ssl.pem_key_cert_pairs.push_back({std::move(key.value()), std::move(cert.value())});
  return grpc::SslServerCredentials(ssl);
}

// Removes a leftover socket file at `path`; anything else there stays.
void RemoveSocket(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

// gRPC unlinks a socket file it finds at the path before binding, which
// would take the address of a running agent or hide a crash's leftover; a
// file there is the caller's to look at, and anything that is not a socket
// must never be touched.
base::Error CheckSocketPathFree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::FsError("stat", path, errno);
  }
  if (S_ISSOCK(st.st_mode)) {
    return base::Errorf("listen unix %s: bind: address already in use", path.c_str());
  }
  return base::Errorf("listen unix %s: bind: file exists and is not a socket", path.c_str());
}

// Sets the process umask for the lifetime of the guard. The umask is
// process-wide; the server is built during start-up, before the agent
// creates files from other threads.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// A TCP socket of this process listening on `port`: its descriptor, its
// inode (to tell a reused descriptor number apart) and its accept queue.
struct Listener {
  int fd;
  ino_t inode;
  uint32_t queued;
};

// The listening sockets of this process on `port`, read from the
// descriptor table: gRPC does not hand its listeners out.
std::vector<Listener> ListenersOn(int port) {
  std::vector<Listener> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    // The link names a socket without using the descriptor: other threads
    // open and close files meanwhile, and only sockets are asked more.
    // (ThreadSanitizer with clang 14 also fails its own check when it
    // reports such a use of a directory descriptor.)
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || std::string_view(target, static_cast<size_t>(n)).substr(0, 7) != "socket:") continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || on == 0) continue;
    struct sockaddr_storage addr;
    len = sizeof addr;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    int bound = -1;
    if (addr.ss_family == AF_INET) {
      bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      bound = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    if (bound != port) continue;
    // For a listening socket the kernel reports the accept queue's length
    // in tcpi_unacked.
    struct tcp_info info {};
    len = sizeof info;
    if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
    out.push_back({static_cast<int>(fd), st.st_ino, info.tcpi_unacked});
  }
  closedir(dir);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<RpcServer>> RpcServer::New(const RpcServerOptions& options,
                                                        TavroAgentServer* impl) {
  std::string listen;
  if (options.addr_type == "unix") {
    if (options.address.empty()) return base::Error::New("empty address");
    TAVRO_RETURN_IF_ERROR(CheckSocketPathFree(options.address));
    listen = "unix:" + options.address;
  } else if (options.addr_type == "tcp") {
    if (options.address.empty()) return base::Error::New("empty address");
    listen = options.address;
  } else {
    return base::Errorf("invalid address type %s", base::Quote(options.addr_type).c_str());
  }
  auto creds = Credentials(options);
  if (!creds.ok()) return creds.error();

  // Process-wide set-up, not safe to race: the reflection plugin, and the
  // lock-order tracking of the mutexes inside gRPC. The distribution's
  // abseil tracks lock order in every build, through one graph behind one
  // global lock that each lock and unlock of every gRPC mutex passes: with
  // it, eight clients got no more calls through than one.
  static std::once_flag process_once;
  std::call_once(process_once, [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  });

  std::unique_ptr<RpcServer> s(new RpcServer());
  s->options_ = options;
  s->impl_ = impl;
  s->creds_ = creds.value();
  int port = 0;
  auto built = s->Build(listen, options.addr_type == "tcp" ? &port : nullptr);
  if (!built.ok()) return built.error();
  s->current_ = std::move(built.value());
  if (options.addr_type == "tcp") {
    s->port_ = port;
    std::string host = options.address.substr(0, options.address.rfind(':'));
    s->target_ = host + ":" + std::to_string(port);
    s->watcher_ = std::thread([srv = s.get()] { srv->WatchListener(); });
  } else {
    s->target_ = listen;
  }
  return s;
}

base::Result<RpcServer::Instance> RpcServer::Build(const std::string& listen, int* port) const {
  const RpcServerOptions& options = options_;
  Instance inst;
  grpc::ServerBuilder builder;
  // The synchronous server keeps its library's default queue and pollers
  // (it starts a thread per call in flight either way): a queue per core
  // with up to two pollers per core got no more calls through with eight
  // clients and cost about half as much server CPU again per call, its idle
  // pollers handing the work to each other.
  const int cores = Cores();
  // Every call runs on a thread of its own while it lasts; a client that
  // opens streams and never reads them must not grow the process without
  // bound. The pollers count against the same bound. Each server has a
  // quota of its own: gRPC ends the process when a server cannot get
  // threads for its first pollers, which a replacement built while the old
  // server's threads are all taken would otherwise hit.
  inst.quota = std::make_unique<grpc::ResourceQuota>();
  inst.quota->SetMaxThreads(std::max(options.max_threads, 2 * cores + 2));
  builder.SetResourceQuota(*inst.quota);
  builder.SetMaxReceiveMessageSize(options.max_receive_message_size);
  builder.SetMaxSendMessageSize(options.max_send_message_size);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(std::max<int64_t>(1, options.handshake_timeout.count())));
  // A replacement binds the port its predecessor still holds.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 1);
  builder.AddListeningPort(listen, creds_, port);
  inst.adapter = RegisterTavroAgentServer(builder, impl_);
  {
    // Without TLS nothing authenticates a caller of the socket, so only the
    // agent's user may connect: the file is created 0600 and never exists
    // with a wider mode, not even between bind and listen.
    std::optional<UmaskGuard> private_mask;
    if (options.addr_type == "unix" && !options.tls) private_mask.emplace(0177);
    inst.server = builder.BuildAndStart();
  }
  if (!inst.server || (port != nullptr && *port == 0)) {
    if (inst.server) inst.Shutdown();
    return base::Errorf("listen %s %s failed", options.addr_type.c_str(), options.address.c_str());
  }
  return inst;
}

int RpcServer::Cores() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void RpcServer::Instance::Shutdown() {
  if (!server) return;
  // A deadline already past: calls in flight are cancelled at once, which
  // the adapter passes on to their contexts, instead of waiting for
  // streams such as MonitorActivity that only end when cancelled.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}

void RpcServer::WatchListener() {
  int stuck = 0;
  while (!watch_stop_.WaitFor(kListenerCheckInterval)) {
    bool queued = false;
    for (const Listener& l : ListenersOn(port_)) queued = queued || l.queued > 0;
    // A live listener empties its queue as connections arrive; one that
    // keeps a queue across several looks accepts no more.
    stuck = queued ? stuck + 1 : 0;
    if (stuck >= kListenerStuckChecks) {
      Rebuild();
      stuck = 0;
    }
  }
}

void RpcServer::Rebuild() {
  const std::vector<Listener> stale = ListenersOn(port_);
  int port = port_;
  std::string host = options_.address.substr(0, options_.address.rfind(':'));
  auto built = Build(host + ":" + std::to_string(port_), &port);
  if (!built.ok() || port != port_) {
    // Most likely still out of descriptors: the next looks try again.
    if (options_.on_listener_event) {
      options_.on_listener_event("listener stopped accepting; rebuilding it failed: " +
                                 (built.ok() ? std::string("port changed") : built.error().Text()));
    }
    if (built.ok()) built.value().Shutdown();
    return;
  }
  // The old sockets leave the port, so every new connection reaches the new
  // server; their queued connections are reset. The descriptors stay the
  // old server's to close.
  for (const Listener& l : stale) {
    struct stat st;
    if (fstat(l.fd, &st) == 0 && st.st_ino == l.inode) shutdown(l.fd, SHUT_RDWR);
  }
  Instance older;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      older = std::move(built.value());
    } else {
      older = std::move(retired_);
      retired_ = std::move(current_);
      current_ = std::move(built.value());
      ++rebuilds_;
    }
  }
  older.Shutdown();
  if (options_.on_listener_event) {
    options_.on_listener_event("listener stopped accepting; serving on a new one (" +
                               std::to_string(stale.size()) + " old sockets closed)");
  }
}

int RpcServer::Rebuilds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rebuilds_;
}

RpcServer::~RpcServer() {
  Stop();
  if (options_.addr_type == "unix" && !options_.address.empty()) RemoveSocket(options_.address);
}

void RpcServer::Stop() {
  watch_stop_.Cancel();
  if (watcher_.joinable()) watcher_.join();
  Instance current, retired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    current = std::move(current_);
    retired = std::move(retired_);
  }
  current.Shutdown();
  retired.Shutdown();
}

}  // namespace tavro::services
