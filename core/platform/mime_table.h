// The system's table of MIME types by file-name extension, as in
// /etc/mime.types ("type ext1 ext2 ..." per line, "#" comments).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

class MimeTable {
 public:
  virtual ~MimeTable() = default;
  // The extensions listed for `type` (no parameters, compared without case),
  // in table order, without dots; empty when none.
  virtual std::vector<std::string> ExtensionsByType(std::string_view type) const = 0;

  // The table of this machine, read once from /etc/mime.types.
  static const MimeTable& System();
};

// A table from the text of a mime.types file.
class TextMimeTable : public MimeTable {
 public:
  explicit TextMimeTable(std::string_view text);
  // Reads `path`; a missing file gives an empty table.
  static std::unique_ptr<TextMimeTable> FromFile(const std::string& path);
  std::vector<std::string> ExtensionsByType(std::string_view type) const override;

 private:
  std::map<std::string, std::vector<std::string>> by_type_;
};

// The first extension for a full content type such as
// "text/plain; charset=utf-8", with dots at both ends removed; "" when the
// table lists none or the type cannot be parsed.
std::string ExtensionForType(const MimeTable& table, std::string_view content_type);

}  // namespace tavro::platform
