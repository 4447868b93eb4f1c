// The host's hardware identity (a UUID), as the macOS host-UUID call gives
// it: the firmware's product UUID, else the installation's machine id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::compat {

class HostIdentity {
 public:
  virtual ~HostIdentity() = default;
  // Upper-case 8-4-4-4-12 text; nullopt when the host has none.
  virtual std::optional<std::string> HostUuid() = 0;
};

// Tries each file in turn; the first that holds a UUID (dashed, or 32 bare
// hexadecimal digits as in machine-id) wins.
class FileHostIdentity : public HostIdentity {
 public:
  FileHostIdentity();  // product_uuid, /etc/machine-id, /var/lib/dbus/machine-id
  explicit FileHostIdentity(std::vector<std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> HostUuid() override;

 private:
  std::vector<std::string> files_;
};

class FakeHostIdentity : public HostIdentity {
 public:
  explicit FakeHostIdentity(std::optional<std::string> uuid) : uuid(std::move(uuid)) {}
  std::optional<std::string> uuid;
  std::optional<std::string> HostUuid() override { return uuid; }
};

// "12345678-9abc-..." or 32 hex digits -> upper-case dashed form; nullopt for
// anything else.
std::optional<std::string> FormatUuid(std::string_view text);

}  // namespace tavro::compat
