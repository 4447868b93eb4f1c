// The debug HTTP endpoint: runtime profiles and the published variables.
// It has no authentication, so an address without a host listens on the
// loopback address only.
#pragma once

#include <memory>
#include <string>

namespace tavro::agent {

class Profiler {
 public:
  virtual ~Profiler() = default;
  // Does nothing: the listener serves until the process ends, across
  // rebuilds of the service stack.
  virtual void Close() {}
};

// Starts the listener on `address` ("host:port", ":port" = loopback). A
// failure to listen is not reported: the endpoint is simply missing. A
// second call while a listener serves keeps the first one.
std::unique_ptr<Profiler> NewProfiler(const std::string& address);

// Stops the listener and joins its threads. For the end of the process
// only, before static destruction begins: the HTTP library's own statics
// must not be destroyed under a request in progress.
void StopProfilerEndpoint();

// Publishes "cmdline" and "memstats". Called once at process start.
void PublishRuntimeVars(int argc, char** argv);

// The host and port NewProfiler listens on for `address`; for tests.
std::pair<std::string, int> ProfilerListenAddress(const std::string& address);

}  // namespace tavro::agent
