#include "core/update/service.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "core/update/bridge.h"

namespace tavro::update {

base::Result<std::unique_ptr<Service>> Service::New(const Config& config, log::Logger logger,
                                                    ServiceOptions options) {
  log::Logger lib_logger = logger.With({{"comp", "updsdk"}});
  std::string path = config.sdk.lib.empty() ? kDefaultLibrary : config.sdk.lib;
  std::unique_ptr<UpdaterLib> table = options.load ? options.load(path) : GoUpdateSDKLoad(path.c_str());
  if (!table) return base::Error::New("failed to load update library");
  logger.Info("created");
  std::unique_ptr<Service> svc(new Service());
  svc->table_ = std::move(table);
  svc->lib_logger_ = std::move(lib_logger);
  svc->logger_ = std::move(logger);
  svc->remote_ = config.remote;
  svc->trusted_key_ = config.trusted_key;
  svc->proxy_ = config.proxy.server;
  svc->proxy_auth_ = config.proxy.auth;
  return svc;
}

Service::~Service() { Close(); }

void Service::CancelSyncs() {
  std::lock_guard<std::mutex> lock(mu_);
  // A sync that has not reached its download yet is refused when it does:
  // the cancel must not slip between a worker's start and its library call.
  cancelled_ = true;
  for (Updater* u : running_) u->Cancel();
}

void Service::Close() {
  if (!table_) return;
  logger_.Info("closing");
  GoUpdateSDKUnload(table_);
  logger_.Info("closed");
}

base::Error Service::SetProxy(const std::string& server, const std::string& auth) {
  std::lock_guard<std::mutex> lock(mu_);
  proxy_ = server;
  proxy_auth_ = auth;
  return base::Error();
}

base::Error Service::DiscardDb(const std::string& location) {
  struct stat st;
  if (::stat(location.c_str(), &st) != 0) return base::Error();
  if (!S_ISDIR(st.st_mode)) return base::Error::New("location must be a directory");
  std::error_code ec;
  std::filesystem::remove_all(location, ec);
  if (ec) {
    base::Error err = base::FsError("remove", location, ec.value());
    logger_.Debug("failed to discard", {{"path", location}});
    return err;
  }
  return base::Error();
}

base::Result<bool> Service::Sync(const std::string& location, const std::string& extra,
                                 ProgressCallback cbk) {
  TAVRO_RETURN_IF_ERROR(DiscardDb(location));
  Updater::Setup setup;
  setup.remote = remote_;
  setup.location = location;
  setup.extra = extra;
  setup.trusted_key = trusted_key_;
  {
    // Server and credentials are read together.
    std::lock_guard<std::mutex> lock(mu_);
    setup.proxy = proxy_;
    setup.proxy_auth = proxy_auth_;
  }
  auto made = Updater::New(table_.get(), setup, lib_logger_, logger_);
  if (!made.ok()) return made.error();
  std::shared_ptr<Updater> updater = std::move(made.value());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) {
      updater->Close();
      return base::Error::New("service stopped");
    }
    running_.insert(updater.get());
  }
  struct Closer {
    Service* svc;
    Updater* u;
    ~Closer() {
      {
        std::lock_guard<std::mutex> lock(svc->mu_);
        svc->running_.erase(u);
      }
      u->Close();
    }
  } closer{this, updater.get()};

  // Set from whatever thread the library calls back on.
  std::atomic<bool> installed{false};
  base::Error err = updater->Update([&installed, &cbk](int32_t code, const std::string& text) -> int32_t {
    if (code == QXUPD_CB_INSTALL_REQUIRED) installed.store(true);
    return cbk ? cbk(code, text) : 0;
  });
  if (err) {
    updater->logger().Error("update failed", {err});
    return err;
  }
  if (installed.load()) {
    updater->logger().Debug("installing");
    err = updater->Install();
    if (err) {
      updater->logger().Debug("install failed");
      return err;
    }
  }
  return installed.load();
}

}  // namespace tavro::update
