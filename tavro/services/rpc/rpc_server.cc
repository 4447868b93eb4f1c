#include "tavro/services/rpc/rpc_server.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <algorithm>
#include <optional>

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
  grpc::ServerBuilder builder;
  // The synchronous server polls one completion queue with at most two
  // threads by default, which serialises every call behind them: a few
  // clients got no more calls through than one. One queue per core with a
  // poller waiting on each lets calls of different clients run side by side.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, cores);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2 * cores);
  builder.SetMaxReceiveMessageSize(options.max_receive_message_size);
  builder.SetMaxSendMessageSize(options.max_send_message_size);
  int port = 0;
  builder.AddListeningPort(listen, creds.value(), options.addr_type == "tcp" ? &port : nullptr);
  s->adapter_ = RegisterTavroAgentServer(builder, impl);
  {
    // Without TLS nothing authenticates a caller of the socket, so only the
    // agent's user may connect: the file is created 0600 and never exists
    // with a wider mode, not even between bind and listen.
    std::optional<UmaskGuard> private_mask;
    if (options.addr_type == "unix" && !options.tls) private_mask.emplace(0177);
    s->server_ = builder.BuildAndStart();
  }
  if (!s->server_ || (options.addr_type == "tcp" && port == 0)) {
    return base::Errorf("listen %s %s failed", options.addr_type.c_str(), options.address.c_str());
  }
  if (options.addr_type == "tcp") {
    s->port_ = port;
    std::string host = options.address.substr(0, options.address.rfind(':'));
    s->target_ = host + ":" + std::to_string(port);
  } else {
    s->target_ = listen;
  }
  return s;
}

RpcServer::~RpcServer() {
  Stop();
  if (options_.addr_type == "unix" && !options_.address.empty()) RemoveSocket(options_.address);
}

void RpcServer::Stop() {
  if (stopped_ || !server_) return;
  stopped_ = true;
  // A deadline already past: calls in flight are cancelled at once, which
  // the adapter passes on to their contexts, instead of waiting for
  // streams such as MonitorActivity that only end when cancelled.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

}  // namespace tavro::services
