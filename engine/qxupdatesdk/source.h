// Where definitions come from: a local folder (file://) or a web server
// (http:// or https://, optionally through a proxy).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavro::qxupdatesdk {

// Receives downloaded bytes; false stops the transfer.
using Sink = std::function<bool(const char* data, size_t size)>;

struct Proxy {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// Bounds of one fetch. A web server may otherwise hold a download (and the
// updater with it) for ever, or send headers until memory runs out.
struct FetchLimits {
  // The whole transfer ends by then (connect, headers and body).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Given up when slower than low_speed_bytes per second for low_speed_time.
  int64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // Response header bytes (status line included); 0 = no bound.
  size_t max_header_bytes = 64 * 1024;
  // Body bytes; more is a bad response. 0 = no bound.
  uint64_t max_body_bytes = 0;
  // Set from another thread to abort the transfer (QXUPD_E_SERVICE_STOPPED).
  const std::atomic<bool>* cancelled = nullptr;
};

class Source {
 public:
  virtual ~Source() = default;
  // Streams `path` (relative to the source) into `sink`; 0 or an updater
  // result code (qxupdatesdk.h). A sink that refuses gives
  // QXUPD_E_INVALID_RESPONSE, an overrun deadline QXUPD_E_IO_TIMEOUT.
  virtual int32_t Fetch(const std::string& path, const FetchLimits& limits, const Sink& sink) = 0;
};

// Checks a source address; 0 or the code that SetOption returns for it.
int32_t CheckSourceUrl(const std::string& url);

// Parses "host:port" (an "http://" prefix is allowed); false when malformed.
bool ParseProxy(const std::string& text, Proxy* proxy);

// Builds the source for a checked address. `proxy` applies to web servers.
std::unique_ptr<Source> NewSource(const std::string& url, const Proxy* proxy);

// Whether a failed fetch may succeed when tried again.
bool Transient(int32_t code);

}  // namespace tavro::qxupdatesdk
