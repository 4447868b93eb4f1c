// A loopback web server for the updater's tests: serves a definitions
// source folder under /defs and, asked as a proxy for absolute addresses,
// answers those under /defs too and keeps the credentials it was given.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"

namespace tavro::qxupdatesdk::testing {

class WebServer {
 public:
  // `dir` "" serves nothing; a `status` other than 200 answers every
  // request with it.
  explicit WebServer(const std::string& dir, int status = 200) {
    srv_.set_pre_routing_handler([this, dir, status](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (req.has_header("Proxy-Authorization")) proxy_auth_ = req.get_header_value("Proxy-Authorization");
      if (status != 200) {
        res.status = status;
        return httplib::Server::HandlerResponse::Handled;
      }
      const size_t at = req.path.find("/defs/");
      const std::string rel = at == std::string::npos ? "" : req.path.substr(at + 6);
      if (!dir.empty() && !rel.empty() && rel.find("..") == std::string::npos &&
          std::filesystem::is_regular_file(std::filesystem::path(dir) / rel)) {
        res.set_content(base::testing::ReadFile(dir + "/" + rel), "application/octet-stream");
      } else {
        res.status = 404;
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~WebServer() {
    // stop() before the loop runs would leave the loop running for ever.
    while (!srv_.is_running()) std::this_thread::yield();
    srv_.stop();
    thread_.join();
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/defs"; }
  // The last Proxy-Authorization header received.
  std::string ProxyAuth() {
    std::lock_guard<std::mutex> lock(mu_);
    return proxy_auth_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::mutex mu_;
  std::string proxy_auth_;
  std::thread thread_;
};

}  // namespace tavro::qxupdatesdk::testing
