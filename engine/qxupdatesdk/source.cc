#include "engine/qxupdatesdk/source.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/strings.h"
#include "core/base/unique_fd.h"
#include "engine/include/qxupdatesdk.h"

namespace tavro::qxupdatesdk {
namespace {

constexpr std::string_view kFileScheme = "file://";

bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool ValidPort(std::string_view p, int* port) {
  auto n = base::ParseUint(p);
  if (p.empty() || !n || *n == 0 || *n > 65535) return false;
  *port = static_cast<int>(*n);
  return true;
}

struct WebUrl {
  std::string scheme_host_port;
  std::string base;  // "" or "/dir" without trailing '/'
};

// Splits "http://host[:port][/base]"; false when it is not of that form.
bool ParseWebUrl(const std::string& url, WebUrl* out, int32_t* code) {
  std::string_view u(url);
  std::string_view scheme;
  if (base::HasPrefix(u, "http://")) {
    scheme = "http://";
  } else if (base::HasPrefix(u, "https://")) {
    scheme = "https://";
  } else {
    *code = QXUPD_E_INVALID_URL;
    return false;
  }
  u.remove_prefix(scheme.size());
  size_t slash = u.find('/');
  std::string_view hostport = u.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : u.substr(slash);
  std::string_view host = hostport;
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos) {
    int port = 0;
    if (!ValidPort(hostport.substr(colon + 1), &port)) {
      *code = QXUPD_E_BAD_SERVER_NAME;
      return false;
    }
    host = hostport.substr(0, colon);
  }
  if (!ValidHost(host)) {
    *code = QXUPD_E_BAD_SERVER_NAME;
    return false;
  }
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') {
      *code = QXUPD_E_INVALID_URL;
      return false;
    }
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out->scheme_host_port = std::string(scheme) + std::string(hostport);
  out->base = path;
  return true;
}

std::string PercentEncodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class FileSource : public Source {
 public:
  explicit FileSource(std::string root) : root_(std::move(root)) {}

  int32_t Fetch(const std::string& path, const Sink& sink) override {
    base::UniqueFd fd(::open((root_ + "/" + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      return errno == ENOENT || errno == ENOTDIR ? QXUPD_E_BAD_REMOTE_LOCATION : QXUPD_E_IO_RECV;
    }
    char buf[64 * 1024];
    for (;;) {
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return QXUPD_E_IO_RECV;
      }
      if (r == 0) return QXUPD_OK;
      if (!sink(buf, static_cast<size_t>(r))) return QXUPD_E_INVALID_RESPONSE;
    }
  }

 private:
  std::string root_;
};

class WebSource : public Source {
 public:
  WebSource(WebUrl url, const Proxy* proxy) : url_(std::move(url)) {
    if (proxy != nullptr) proxy_ = *proxy;
  }

  int32_t Fetch(const std::string& path, const Sink& sink) override {
    httplib::Client cli(url_.scheme_host_port);
    cli.set_connection_timeout(10, 0);
    cli.set_read_timeout(60, 0);
    cli.set_write_timeout(30, 0);
    cli.set_follow_location(false);
    cli.set_url_encode(false);  // the path is encoded here already
    if (!proxy_.host.empty()) {
      cli.set_proxy(proxy_.host, proxy_.port);
      if (!proxy_.user.empty()) cli.set_proxy_basic_auth(proxy_.user, proxy_.password);
    }
    bool refused = false;
    int status = 0;
    auto res = cli.Get(
        url_.base + "/" + PercentEncodePath(path),
        [&](const httplib::Response& r) {
          status = r.status;
          return r.status == 200;
        },
        [&](const char* data, size_t len) {
          if (!sink(data, len)) {
            refused = true;
            return false;
          }
          return true;
        });
    if (refused) return QXUPD_E_INVALID_RESPONSE;
    if (status != 0 && status != 200) return StatusCode(status);
    if (!res) return ErrorCode(res.error());
    return res->status == 200 ? QXUPD_OK : StatusCode(res->status);
  }

 private:
  static int32_t StatusCode(int status) {
    switch (status) {
      case 202: return QXUPD_E_HTTP_202;
      case 401:
      case 407: return QXUPD_E_LOGIN;
      case 403: return QXUPD_E_HTTP_403;
      case 404: return QXUPD_E_HTTP_404;
      default: return QXUPD_E_HTTP;
    }
  }
  static int32_t ErrorCode(httplib::Error e) {
    switch (e) {
      case httplib::Error::Success: return QXUPD_OK;
      case httplib::Error::Connection:
      case httplib::Error::BindIPAddress:
      case httplib::Error::SSLConnection: return QXUPD_E_CANNOT_CONNECT;
      case httplib::Error::Read: return QXUPD_E_IO_RECV;
      case httplib::Error::Write: return QXUPD_E_IO_SEND;
      case httplib::Error::ConnectionTimeout: return QXUPD_E_IO_TIMEOUT;
      case httplib::Error::Canceled: return QXUPD_E_INVALID_RESPONSE;
      case httplib::Error::ExceedRedirectCount: return QXUPD_E_HTTP;
      default: return QXUPD_E_UNKNOWN;
    }
  }

  WebUrl url_;
  Proxy proxy_;
};

}  // namespace

int32_t CheckSourceUrl(const std::string& url) {
  if (base::HasPrefix(url, kFileScheme)) {
    std::string_view root = std::string_view(url).substr(kFileScheme.size());
    return root.empty() || root[0] != '/' ? QXUPD_E_BAD_REMOTE_LOCATION : QXUPD_OK;
  }
  WebUrl w;
  int32_t code = QXUPD_OK;
  return ParseWebUrl(url, &w, &code) ? QXUPD_OK : code;
}

bool ParseProxy(const std::string& text, Proxy* proxy) {
  std::string_view t(text);
  if (base::HasPrefix(t, "http://")) t.remove_prefix(7);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = t.substr(0, colon);
  if (!ValidHost(host) || !ValidPort(t.substr(colon + 1), &proxy->port)) return false;
  proxy->host = host;
  return true;
}

std::unique_ptr<Source> NewSource(const std::string& url, const Proxy* proxy) {
  if (base::HasPrefix(url, kFileScheme)) {
    return std::make_unique<FileSource>(url.substr(kFileScheme.size()));
  }
  WebUrl w;
  int32_t code = 0;
  if (!ParseWebUrl(url, &w, &code)) return nullptr;
  return std::make_unique<WebSource>(std::move(w), proxy);
}

bool Transient(int32_t code) {
  return code == QXUPD_E_CANNOT_CONNECT || code == QXUPD_E_IO_TIMEOUT || code == QXUPD_E_IO_RECV ||
         code == QXUPD_E_IO_SEND;
}

}  // namespace tavro::qxupdatesdk
