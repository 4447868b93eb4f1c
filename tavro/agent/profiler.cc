/*
 * Serves a small debug HTTP endpoint with the command line, CPU profiles and published variables,
 * and publishes two of those variables. All state sits in one process-wide Endpoint: NewProfiler
 * binds the port and starts the listener thread, and StopProfilerEndpoint stops the server and
 * joins that thread. The Profiler objects handed out own nothing, so destroying one leaves the
 * listener running. PublishRuntimeVars is independent of the listener and only registers values
 * that /debug/vars can show.
 */
#include "tavro/agent/profiler.h"

#include <httplib.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/vars.h"

namespace tavro::agent {
namespace {

constexpr const char* kNotAvailable = "profile not available in this runtime\n";

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string QuoteJson(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : base::ToValidUtf8(s)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += base::Sprintf("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Memory statistics of the process from the kernel and the allocator.
std::string MemStats() {
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& k, long long v) {
    if (!first) out += ", ";
    first = false;
    out += QuoteJson(k) + ": " + std::to_string(v);
  };
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"VmPeak", "VmSize", "VmHWM", "VmRSS", "VmData", "Threads"}) {
      std::string prefix = std::string(key) + ":";
      if (base::HasPrefix(line, prefix)) {
        auto fields = base::TrimSpace(std::string_view(line).substr(prefix.size()));
        auto num = fields.substr(0, fields.find(' '));
        auto v = base::ParseInt(num);
        // The kernel's kB figures are turned into bytes and the key says so: "VmRSS: 2048 kB"
        // becomes "VmRSSBytes": 2097152, while "Threads: 12" has no unit and stays "Threads": 12.
        if (v) add(base::HasSuffix(fields, "kB") ? std::string(key) + "Bytes" : key,
                   base::HasSuffix(fields, "kB") ? *v * 1024 : *v);
      }
    }
  }
  struct mallinfo2 mi = mallinfo2();
  add("HeapInUse", static_cast<long long>(mi.uordblks));
  add("HeapFree", static_cast<long long>(mi.fordblks));
  add("HeapMapped", static_cast<long long>(mi.hblkhd));
  return out + "}";
}

class HttpProfiler : public Profiler {};

// mu guards the start and stop of the server. Request handlers must not take it, because
// StopProfilerEndpoint holds it while it joins the listener thread.
struct Endpoint {
  std::mutex mu;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> finished{false};  // the listener thread returned
  std::mutex cpu_mu;  // one CPU profile at a time
};

Endpoint& TheEndpoint() {
  // Lives until the process ends, like the listener itself.
  static Endpoint* e = new Endpoint();
  return *e;
}

// Handlers are tried in the order they are registered, so the catch-all pattern under
// /debug/pprof/ must stay last or it would answer for cmdline and profile too.
void Install(httplib::Server& s) {
  s.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<a href=\"cmdline\">cmdline</a><br>\n"
        "<a href=\"profile?seconds=30\">profile</a> (CPU, gperftools format)<br>\n"
        "<a href=\"symbol\">symbol</a><br>\n"
        "<a href=\"/debug/vars\">vars</a><br>\n"
        "</body></html>\n",
        "text/html; charset=utf-8");
  });
  s.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string raw = ReadFile("/proc/self/cmdline");
    // The kernel separates the arguments with NUL bytes; this puts each on its own line.
    for (auto& c : raw) {
      if (c == '\0') c = '\n';
    }
    res.set_content(raw, "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) {
      auto v = base::ParseInt(req.get_param_value("seconds"));
      // Accepts 1 to 600; without the parameter the profile runs for 30 seconds.
      if (!v || *v <= 0 || *v > 600) {
        res.status = 400;
        res.set_content("invalid seconds\n", "text/plain");
        return;
      }
      seconds = static_cast<int>(*v);
    }
    auto& ep = TheEndpoint();
    // The profiler is global to the process, so a second request is turned away with 409 instead
    // of waiting. The lock is held until the handler returns.
    std::unique_lock<std::mutex> lock(ep.cpu_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 409;
      res.set_content("a CPU profile is already running\n", "text/plain");
      return;
    }
    char tmpl[] = "/tmp/tavro-cpu-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      res.status = 500;
      res.set_content("cannot create profile file\n", "text/plain");
      return;
    }
    // Only the unique name is needed, since ProfilerStart opens the file by path.
    close(fd);
    if (!ProfilerStart(tmpl)) {
      unlink(tmpl);
      res.status = 501;
      res.set_content(kNotAvailable, "text/plain");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Stopping flushes the samples to the file, so it must come before the read.
    ProfilerStop();
    std::string data = ReadFile(tmpl);
    unlink(tmpl);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
  });
  s.Get("/debug/vars", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::VarsJson() + "\n", "application/json; charset=utf-8");
  });
  // Profiles of a garbage-collected runtime (goroutines, traces, heap
  // samples, symbol tables of its own) have no equivalent here.
  s.Get(R"(/debug/pprof/(.+))", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content(kNotAvailable, "text/plain");
  });
}

}  // namespace

std::pair<std::string, int> ProfilerListenAddress(const std::string& address) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8" gives "[::1]" and "8", and the
  // brackets are then stripped. Without a colon the port is empty and the result is -1.
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  auto p = base::ParseInt(port);
  return {host, p && *p >= 0 && *p <= 65535 ? static_cast<int>(*p) : -1};
}

std::unique_ptr<Profiler> NewProfiler(const std::string& address) {
  auto& ep = TheEndpoint();
  std::lock_guard<std::mutex> lock(ep.mu);
  // The server pointer stays set after StopProfilerEndpoint, so a later call does not start a new
  // listener.
  if (ep.server) return std::make_unique<HttpProfiler>();
  auto [host, port] = ProfilerListenAddress(address);
  if (port < 0) return std::make_unique<HttpProfiler>();
  auto server = std::make_unique<httplib::Server>();
  Install(*server);
  // Binding before the thread starts lets a failure be seen here, and the endpoint is left unset
  // so that a later call can try again.
  if (!server->bind_to_port(host, port)) return std::make_unique<HttpProfiler>();
  ep.server = std::move(server);
  httplib::Server* s = ep.server.get();
  ep.thread = std::thread([s, &ep] {
    s->listen_after_bind();
    // Ends the wait in StopProfilerEndpoint when the loop returned before it was seen running.
    ep.finished.store(true);
  });
  return std::make_unique<HttpProfiler>();
}

void StopProfilerEndpoint() {
  auto& ep = TheEndpoint();
  std::lock_guard<std::mutex> lock(ep.mu);
  if (!ep.server) return;
  // The server ignores a stop that comes before its loop runs, and the loop
  // would then never end: wait until it runs (or has already given up).
  while (!ep.server->is_running() && !ep.finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ep.server->stop();
  if (ep.thread.joinable()) ep.thread.join();
}

void PublishRuntimeVars(int argc, char** argv) {
  std::string cmdline = "[";
  for (int i = 0; i < argc; ++i) {
    if (i) cmdline += ", ";
    cmdline += QuoteJson(argv[i]);
  }
  cmdline += "]";
  // The command line is captured by value once, while memstats is computed anew whenever its
  // function is called.
  base::PublishVar("cmdline", [cmdline] { return cmdline; });
  base::PublishVar("memstats", [] { return MemStats(); });
}

}  // namespace tavro::agent
