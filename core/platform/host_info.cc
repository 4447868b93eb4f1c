/*
 * Builds one HostDescription from system sources. The macOS form runs two tools in turn and hands
 * their text to the report parsers, while the Linux form reads the host name and two files. Both
 * finish with the injected interface lister, whose result MacAndIpv4 reduces to a map and whose
 * error fails the whole call. The parsers write only the fields they find, so Describe starts from
 * a fresh description and unfound fields stay empty. Trim and Split return views into the caller's
 * text, which must stay alive until the values are copied into the description.
 */
#include "core/platform/host_info.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/if_packet.h>
#endif
#if defined(__APPLE__)
#include <net/if_dl.h>
#endif

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"

namespace tavro::platform {
namespace {

// Text made only of blanks returns early, because passing npos to substr as the start would throw.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Empty pieces are kept: "a::b" split at ':' gives "a", "" and "b", and "" gives one empty piece.
// The result therefore has at least one element, and callers read element 0 without a check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return parts;
    start = p + 1;
  }
}

// substr clamps the length, so a text shorter than the prefix is compared whole and does not
// match.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Writes two digits per byte, high half first, so {0xAA, 0x0D} becomes "aa:0d".
std::string HardwareText(const std::vector<uint8_t>& hw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out += ':';
    out += digits[hw[i] >> 4];
    out += digits[hw[i] & 15];
  }
  return out;
}

}  // namespace

// getifaddrs gives one entry per address, so the same interface can appear several times. Entries
// are merged by name, in the order the names are first seen.
base::Result<std::vector<NetInterface>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::FsError("getifaddrs", "", errno);
  std::vector<NetInterface> out;
  // The returned reference lasts only until the next push_back, so the loop finishes with it
  // before looking up another name.
  auto find = [&out](const char* name) -> NetInterface& {
    for (NetInterface& i : out) {
      if (i.name == name) return i;
    }
    out.push_back(NetInterface{name, false, {}, {}});
    return out.back();
  };
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& i = find(a->ifa_name);
    i.up = i.up || (a->ifa_flags & IFF_UP) != 0;
    // An entry may carry no address. Its name and up flag are already recorded by now, so the
    // interface is still listed.
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
#if defined(__linux__)
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
      // The reported length is capped at the size of the address array, so the copy cannot run
      // past it.
      i.hardware.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    }
#endif
#if defined(__APPLE__)
    if (family == AF_LINK) {
      const auto* dl = reinterpret_cast<const struct sockaddr_dl*>(a->ifa_addr);
      // The interface name sits in front of the address in this structure; LLADDR steps over it.
      const auto* p = reinterpret_cast<const uint8_t*>(LLADDR(dl));
      i.hardware.assign(p, p + dl->sdl_alen);
    }
#endif
    if (family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) i.ipv4.push_back(text);
    }
  }
  // Everything kept was copied into `out`, so nothing points into the list once it is freed.
  freeifaddrs(list);
  return out;
}

std::map<std::string, std::string> MacAndIpv4(const std::vector<NetInterface>& interfaces) {
  std::map<std::string, std::string> m;
  for (const NetInterface& i : interfaces) {
    // Some interfaces, such as Linux loopback, report an address of zero bytes; that counts as
    // having none.
    bool has_hw = std::any_of(i.hardware.begin(), i.hardware.end(), [](uint8_t b) { return b != 0; });
    if (!i.up || !has_hw || i.ipv4.empty()) continue;
    // The emptiness check above makes back() valid. If two interfaces share a hardware address,
    // the later one replaces the earlier.
    m[HardwareText(i.hardware)] = i.ipv4.back();
  }
  return m;
}

void ParseProfilerReport(std::string_view report, HostDescription* out) {
  for (std::string_view raw : Split(report, '\n')) {
    std::string_view line = Trim(raw);
    std::vector<std::string_view> parts = Split(line, ':');
    // A heading such as "Software:" passes this check with an empty value, but matches none of the
    // labels below.
    if (parts.size() < 2) continue;
    std::string_view label = parts[0];
    std::string value(Trim(parts[1]));
    if (StartsWith(label, "System Version")) {
      std::vector<std::string_view> words = Split(value, ' ');
      std::string version;
      // "OS X 10.11.6 (15G31)" has a two-word name, so the version is the third word. For "macOS
      // 10.14.6 (18G103)" the name is the first word and the version the second. A lone "OS" also
      // takes the second branch.
      if (words.size() >= 2 && words[0] == "OS") {
        out->os_name = std::string(words[0]) + " " + std::string(words[1]);
        if (words.size() >= 3) version = std::string(words[2]);
      } else {
        out->os_name = std::string(words[0]);
        if (words.size() >= 2) version = std::string(words[1]);
      }
      if (!version.empty()) out->os_version = version;
    } else if (StartsWith(label, "Computer Name")) {
      out->name = value;
    } else if (StartsWith(label, "Model Identifier")) {
      out->computer_type = value;
    }
  }
}

std::string ParseDomainReport(std::string_view report) {
  for (std::string_view raw : Split(report, '\n')) {
    std::string_view line = Trim(raw);
    if (!StartsWith(line, "Active Directory Domain")) continue;
    size_t eq = line.find('=');
    // A matching label without "=" does not end the search; a later line can still give the
    // domain.
    if (eq == std::string_view::npos) continue;
    return std::string(Trim(line.substr(eq + 1)));
  }
  return "";
}

MacHostInfo::MacHostInfo(std::shared_ptr<CommandRunner> runner, InterfaceLister interfaces, std::string profiler,
                         std::string directory_tool)
    : runner_(std::move(runner)),
      interfaces_(std::move(interfaces)),
      profiler_(std::move(profiler)),
      directory_tool_(std::move(directory_tool)) {}

std::shared_ptr<CommandRunner> MacHostInfo::ToolRunner(std::chrono::nanoseconds timeout) {
  return std::make_shared<SpawnCommandRunner>(SpawnCommandRunner::kDefaultOutputLimit, timeout);
}

base::Result<HostDescription> MacHostInfo::Describe() {
  HostDescription d;
  std::string report;
  TAVRO_RETURN_IF_ERROR(runner_->Run(profiler_, {"SPSoftwareDataType", "SPHardwareDataType"}, &report));
  // Both runs use the same string, so the first report is parsed before the second tool starts.
  ParseProfilerReport(report, &d);
  TAVRO_RETURN_IF_ERROR(runner_->Run(directory_tool_, {"-show"}, &report));
  d.domain = ParseDomainReport(report);
  base::Result<std::vector<NetInterface>> ifs = interfaces_();
  if (!ifs.ok()) return ifs.error();
  d.mac_and_ip = MacAndIpv4(*ifs);
  return d;
}

void ParseOsRelease(std::string_view text, HostDescription* out) {
  for (std::string_view raw : Split(text, '\n')) {
    std::string_view line = Trim(raw);
    size_t eq = line.find('=');
    // The key is compared whole and untrimmed, so "NAME =x" sets nothing. When a key repeats, its
    // last line wins.
    if (eq == std::string_view::npos || StartsWith(line, "#")) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = Trim(line.substr(eq + 1));
    // Quotes go only as a matching pair: "12" in quotes has size 4 and becomes substr(1, 2). The
    // size check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "NAME") out->os_name = std::string(value);
    if (key == "VERSION_ID") out->os_version = std::string(value);
  }
}

LinuxHostInfo::LinuxHostInfo(std::string root, InterfaceLister interfaces, std::function<std::string()> host_name)
    : root_(std::move(root)), interfaces_(std::move(interfaces)), host_name_(std::move(host_name)) {}

base::Result<HostDescription> LinuxHostInfo::Describe() {
  HostDescription d;
  if (host_name_) {
    d.name = host_name_();
  } else {
    char buf[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if cut short. On failure the name stays empty.
    if (gethostname(buf, sizeof buf - 1) == 0) d.name = buf;
  }
  // Missing files leave their fields empty: a container has no DMI table.
  if (base::Result<std::string> os = base::ReadFile(root_ + "/etc/os-release"); os.ok()) ParseOsRelease(*os, &d);
  if (base::Result<std::string> product = base::ReadFile(root_ + "/sys/class/dmi/id/product_name"); product.ok()) {
    d.computer_type = std::string(Trim(*product));
  }
  base::Result<std::vector<NetInterface>> ifs = interfaces_();
  // Unlike an unreadable file, a failed interface listing fails the description.
  if (!ifs.ok()) return ifs.error();
  d.mac_and_ip = MacAndIpv4(*ifs);
  return d;
}

std::unique_ptr<HostInfo> SystemHostInfo() {
#if defined(__APPLE__)
  return std::make_unique<MacHostInfo>(MacHostInfo::ToolRunner());
#else
  return std::make_unique<LinuxHostInfo>();
#endif
}

}  // namespace tavro::platform
