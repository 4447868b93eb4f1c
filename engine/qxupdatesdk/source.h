// Where definitions come from: a local folder (file://) or a web server
// (http:// or https://, optionally through a proxy).
#pragma once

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

class Source {
 public:
  virtual ~Source() = default;
  // Streams `path` (relative to the source) into `sink`; 0 or an updater
  // result code (qxupdatesdk.h). A sink that refuses gives
  // QXUPD_E_INVALID_RESPONSE.
  virtual int32_t Fetch(const std::string& path, const Sink& sink) = 0;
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
