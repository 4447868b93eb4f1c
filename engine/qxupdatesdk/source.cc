/*
 * Streams one named file at a time from a local folder or an HTTP(S) server into a caller's sink
 * and reduces every outcome to an updater result code. An address is split and checked first, then
 * the matching source is built, and a fetch runs on the calling thread until the body ends, the
 * sink refuses, a bound is passed or the cancel flag is seen. For web fetches, libcurl callbacks
 * record in a per-transfer struct why they stopped, and that record is read before libcurl's own
 * error code. Retrying is left to the caller, which can ask whether a code is worth another
 * attempt.
 */
#include "engine/qxupdatesdk/source.h"

#include <fcntl.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "engine/include/qxupdatesdk.h"

namespace tavro::qxupdatesdk {
namespace {

constexpr std::string_view kFileScheme = "file://";

// Checks characters and length, not host syntax. Brackets and colons pass so that an IPv6 literal
// such as "[::1]" is accepted, while '@', '/' and '%' are refused, so "user@host" does not count
// as a host.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Writes *port only on success. "0" and "65536" are refused, as is an empty string, so "host:" is
// malformed rather than meaning a default port.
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
  // A ']' after the last colon means that colon belongs to an IPv6 literal. "[::1]" therefore has
  // no port, while "[::1]:8080" gives port 8080 and host "[::1]".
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
  // The base goes into the request as written, without percent-encoding, so spaces and control
  // characters are refused here. A '?' or '#' would turn the file name appended later into part of
  // a query or fragment.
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

// Takes a raw path: '%' is itself encoded, so an already encoded "a%20b" would become "a%2520b",
// while "a b" gives "a%20b". Slashes stay, since they separate folders.
std::string PercentEncodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char from a UTF-8 name would make c >> 4 index before
  // kHex. 0xC3 gives "%C3".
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

  // A local folder needs no deadline; the body bound and cancellation
  // still hold.
  int32_t Fetch(const std::string& path, const FetchLimits& limits, const Sink& sink) override {
    // O_NOFOLLOW makes the open fail when the last element is a symbolic link; that error is
    // reported as QXUPD_E_IO_RECV, like other failures besides a missing path.
    base::UniqueFd fd(::open((root_ + "/" + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      return errno == ENOENT || errno == ENOTDIR ? QXUPD_E_BAD_REMOTE_LOCATION : QXUPD_E_IO_RECV;
    }
    char buf[64 * 1024];
    uint64_t total = 0;
    for (;;) {
      if (limits.cancelled != nullptr && limits.cancelled->load(std::memory_order_relaxed)) {
        return QXUPD_E_SERVICE_STOPPED;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return QXUPD_E_IO_RECV;
      }
      if (r == 0) return QXUPD_OK;
      total += static_cast<uint64_t>(r);
      // Tested before the sink is called, so the chunk that crosses the bound is not delivered,
      // though earlier chunks already have been.
      if (limits.max_body_bytes > 0 && total > limits.max_body_bytes) return QXUPD_E_INVALID_RESPONSE;
      if (!sink(buf, static_cast<size_t>(r))) return QXUPD_E_INVALID_RESPONSE;
    }
  }

 private:
  std::string root_;
};

// A libcurl easy handle, cleaned up with its owner.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Global set-up is not guaranteed to be thread-safe in every libcurl, so it runs once, before the
// first WebSource can create a handle.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class WebSource : public Source {
 public:
  WebSource(WebUrl url, const Proxy* proxy) : url_(std::move(url)) {
    // The proxy is copied, so the caller's pointer need not outlive the constructor.
    if (proxy != nullptr) proxy_ = *proxy;
    InitCurlOnce();
  }

  int32_t Fetch(const std::string& path, const FetchLimits& limits, const Sink& sink) override {
    using Clock = std::chrono::steady_clock;
    Transfer t{&limits, &sink};
    if (Cancelled(limits)) return QXUPD_E_SERVICE_STOPPED;
    if (limits.deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now());
      // A remainder under one millisecond is cut to 0, and libcurl reads a timeout of 0 as none,
      // so it has to end here as a timeout.
      if (left.count() <= 0) return QXUPD_E_IO_TIMEOUT;
      t.timeout_ms = left.count();
    }
    CurlHandle c(curl_easy_init());
    if (!c) return QXUPD_E_UNKNOWN;
    std::string url = url_.scheme_host_port + url_.base + "/" + PercentEncodePath(path);
    std::string proxy = proxy_.host.empty() ? "" : "http://" + proxy_.host + ":" + std::to_string(proxy_.port);
    CURL* h = c.get();
    t.handle = h;
    // The chain stops at the first option that is refused, and then nothing is sent. With
    // redirects off, a 301 comes back as a plain status and ends as QXUPD_E_HTTP.
    bool ok = Set(h, CURLOPT_URL, url.c_str()) &&
              // Signals would reach the host process; timeouts are kept
              // without them (the threaded resolver).
              Set(h, CURLOPT_NOSIGNAL, 1L) &&
              Set(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
              Set(h, CURLOPT_FOLLOWLOCATION, 0L) &&
              Set(h, CURLOPT_SSL_VERIFYPEER, 1L) &&
              Set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
              Set(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L) &&
              Set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout_ms)) &&
              Set(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes)) &&
              Set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count())) &&
              Set(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) && Set(h, CURLOPT_HEADERDATA, &t) &&
              Set(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody) && Set(h, CURLOPT_WRITEDATA, &t) &&
              Set(h, CURLOPT_NOPROGRESS, 0L) &&
              Set(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress) && Set(h, CURLOPT_XFERINFODATA, &t) &&
              // "" also keeps the environment's proxy variables out.
              Set(h, CURLOPT_PROXY, proxy.c_str());
    if (ok && limits.max_body_bytes > 0) {
      // Lets libcurl give up on a Content-Length above the bound before reading the body; the sink
      // still has to count for itself when no length is announced.
      ok = Set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
    }
    if (ok && !proxy_.host.empty() && !proxy_.user.empty()) {
      ok = Set(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) &&
           Set(h, CURLOPT_PROXYUSERNAME, proxy_.user.c_str()) &&
           Set(h, CURLOPT_PROXYPASSWORD, proxy_.password.c_str());
    }
    if (!ok) return QXUPD_E_UNKNOWN;
    CURLcode rc = curl_easy_perform(h);
    // The recorded reasons come first because a callback that stops the transfer leaves just a
    // generic write or abort error in rc, which ErrorCode would turn into QXUPD_E_UNKNOWN.
    // Likewise a 404 page stopped in OnBody must be reported by its status, not by rc.
    if (t.cancelled) return QXUPD_E_SERVICE_STOPPED;
    if (t.refused || t.header_overrun) return QXUPD_E_INVALID_RESPONSE;
    if (t.status != 0 && t.status != 200) return StatusCode(t.status);
    if (rc != CURLE_OK) return ErrorCode(rc);
    // With an empty body OnBody may not have run and t.status is still 0, so the status is asked
    // for here.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? QXUPD_OK : StatusCode(static_cast<int>(status));
  }

 private:
  // State of one transfer, seen by libcurl's callbacks.
  struct Transfer {
    const FetchLimits* limits;
    const Sink* sink;
    int64_t timeout_ms = 0;  // 0: none
    size_t header_bytes = 0;
    int status = 0;  // of the final response, once its body starts
    bool refused = false;
    bool header_overrun = false;
    bool cancelled = false;
    CURL* handle = nullptr;

    static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
      auto* t = static_cast<Transfer*>(p);
      size_t len = size * n;
      if (Cancelled(*t->limits)) {
        t->cancelled = true;
        return 0;
      }
      // The count is not reset between responses, so the bound covers the headers of interim and
      // proxy replies together with the final ones.
      t->header_bytes += len;
      if (t->limits->max_header_bytes > 0 && t->header_bytes > t->limits->max_header_bytes) {
        t->header_overrun = true;
        return 0;  // a short count aborts the transfer
      }
      // A new status line (after a 100 Continue, say) starts a new response.
      if (len >= 5 && std::string_view(data, 5) == "HTTP/") t->status = 0;
      return len;
    }

    static size_t OnBody(char* data, size_t size, size_t n, void* p) {
      auto* t = static_cast<Transfer*>(p);
      size_t len = size * n;
      if (Cancelled(*t->limits)) {
        t->cancelled = true;
        return 0;
      }
      if (t->status == 0) {
        long code = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        t->status = static_cast<int>(code);
      }
      if (t->status != 200) return 0;  // an error page is not read
      // The sink sees bytes of a 200 response alone, so an error page cannot end up in a
      // downloaded file.
      if (!(*t->sink)(data, len)) {
        t->refused = true;
        return 0;
      }
      return len;
    }

    // Called about once a second even while nothing arrives, so a
    // cancellation ends a stalled transfer too.
    static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      auto* t = static_cast<Transfer*>(p);
      if (Cancelled(*t->limits)) {
        t->cancelled = true;
        return 1;
      }
      return 0;
    }
  };

  static bool Cancelled(const FetchLimits& l) {
    return l.cancelled != nullptr && l.cancelled->load(std::memory_order_relaxed);
  }

  // curl_easy_setopt is variadic and does not convert its argument, so T must be exactly the type
  // the option expects. This is why callers write 0L or cast to long or curl_off_t.
  template <typename T>
  static bool Set(CURL* h, CURLoption option, T value) {
    return curl_easy_setopt(h, option, value) == CURLE_OK;
  }

  // None of these codes counts as transient, so a 503, which becomes QXUPD_E_HTTP, is not retried.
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

  // The grouping decides what is retried: connection, timeout, receive and send failures map to
  // codes that Transient accepts. A failed certificate check shares QXUPD_E_CANNOT_CONNECT and so
  // is retried as well.
  static int32_t ErrorCode(CURLcode rc) {
    switch (rc) {
      case CURLE_OK: return QXUPD_OK;
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE: return QXUPD_E_CANNOT_CONNECT;
      case CURLE_OPERATION_TIMEDOUT: return QXUPD_E_IO_TIMEOUT;
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING: return QXUPD_E_IO_RECV;
      case CURLE_SEND_ERROR: return QXUPD_E_IO_SEND;
      case CURLE_FILESIZE_EXCEEDED:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING: return QXUPD_E_INVALID_RESPONSE;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: return QXUPD_E_INVALID_URL;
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

// Returns null for a malformed web address. A file address is not checked again here, so
// CheckSourceUrl has to have accepted it.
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
