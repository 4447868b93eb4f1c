/*
 * Finds a UUID in the first line of one of several files and puts it in one form. HostUuid walks
 * the list in order and FormatUuid judges each line, so a missing file and a malformed one both
 * fall through to the next. Nothing is cached: each call reads the files again.
 */
#include "compat/host_identity.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace tavro::compat {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> FormatUuid(std::string_view text) {
  text = base::TrimSpace(text);
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects a missing dash as well as a stray one, so 36 characters leave exactly 32 digits.
      if (dash_pos != (text[i] == '-')) return std::nullopt;
      if (!dash_pos) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!IsHex(c)) return std::nullopt;
  }
  digits = base::AsciiUpper(digits);
  // The slices rely on the 32 digits ensured above: 8 + 4 + 4 + 4 + 12.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

FileHostIdentity::FileHostIdentity()
    : files_{"/sys/class/dmi/id/product_uuid", "/etc/machine-id", "/var/lib/dbus/machine-id"} {}

std::optional<std::string> FileHostIdentity::HostUuid() {
  for (const auto& file : files_) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    if (auto uuid = FormatUuid(line)) return uuid;
  }
  return std::nullopt;
}

}  // namespace tavro::compat
