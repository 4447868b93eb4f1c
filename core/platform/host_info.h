// What the cloud client tells its gateway about this machine: names, model,
// operating system, directory domain and the network interfaces' hardware
// and IPv4 addresses. The console user and locale come from Machine.
//
// Two forms: the macOS one reads the reports of the system's profiler and
// directory tools (run by absolute path, never through PATH); the Linux one
// reads the host name, /etc/os-release and the DMI product name, and has no
// domain. A fake serves the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/platform/command_runner.h"

namespace tavro::platform {

struct HostDescription {
  std::string name;
  std::string domain;
  std::string computer_type;
  std::string os_name;
  std::string os_version;
  // Hardware address ("aa:bb:..", lower case) -> one IPv4 address.
  std::map<std::string, std::string> mac_and_ip;

  friend bool operator==(const HostDescription&, const HostDescription&) = default;
};

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  std::vector<uint8_t> hardware;   // empty (or all zero) when it has none
  std::vector<std::string> ipv4;   // dotted decimal, in listing order
};
using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;

// The machine's interfaces through getifaddrs.
base::Result<std::vector<NetInterface>> ListInterfaces();
// Hardware address -> the last IPv4 address of every interface that is up
// and has a hardware address; interfaces without IPv4 get no entry.
std::map<std::string, std::string> MacAndIpv4(const std::vector<NetInterface>& interfaces);

class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // Fails when a source the form relies on fails; no partial description.
  virtual base::Result<HostDescription> Describe() = 0;
};

// Report parsers of the macOS form.
// "Label: value" lines: "System Version", "Computer Name", "Model
// Identifier"; a later line wins; text after a second colon is dropped.
void ParseProfilerReport(std::string_view report, HostDescription* out);
// The value after the first "=" of the first "Active Directory Domain"
// line; "" without one.
std::string ParseDomainReport(std::string_view report);

class MacHostInfo : public HostInfo {
 public:
  static constexpr const char* kProfiler = "/usr/sbin/system_profiler";
  static constexpr const char* kDirectoryTool = "/usr/sbin/dsconfigad";
  // How long one run of a tool may take. The cloud client describes the
  // host on its loop: a tool that hangs must fail the description, not stop
  // the loop and with it the agent's stop.
  static constexpr std::chrono::seconds kToolTimeout{20};

  // The runner the machine's form uses: each run is killed after `timeout`
  // and fails with ErrCommandTimedOut.
  static std::shared_ptr<CommandRunner> ToolRunner(std::chrono::nanoseconds timeout = kToolTimeout);

  MacHostInfo(std::shared_ptr<CommandRunner> runner, InterfaceLister interfaces = ListInterfaces,
              std::string profiler = kProfiler, std::string directory_tool = kDirectoryTool);
  base::Result<HostDescription> Describe() override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  InterfaceLister interfaces_;
  std::string profiler_;
  std::string directory_tool_;
};

// os-release's NAME and VERSION_ID (quotes removed); empty when missing.
void ParseOsRelease(std::string_view text, HostDescription* out);

class LinuxHostInfo : public HostInfo {
 public:
  // `root` prefixes /etc/os-release and /sys/class/dmi/id/product_name;
  // `host_name` replaces gethostname when set (tests).
  explicit LinuxHostInfo(std::string root = "", InterfaceLister interfaces = ListInterfaces,
                         std::function<std::string()> host_name = nullptr);
  base::Result<HostDescription> Describe() override;

 private:
  std::string root_;
  InterfaceLister interfaces_;
  std::function<std::string()> host_name_;
};

class FakeHostInfo : public HostInfo {
 public:
  base::Result<HostDescription> Describe() override {
    ++calls;
    if (error) return error;
    return description;
  }
  HostDescription description;
  base::Error error;
  int calls = 0;
};

// The form of the machine the agent runs on.
std::unique_ptr<HostInfo> SystemHostInfo();

}  // namespace tavro::platform
