#include "tavro/cloud/upload/upload_common.h"

#include <algorithm>

#include "base/strings.h"
#include "tavro/services/schema/errors.h"

namespace tavro::cloud::upload {
namespace {

std::string Hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> PendingIds(const IdLister& list, const std::string& mark) {
  std::vector<std::string> ids;
  base::Error err = list([&](const std::string& id) {
    if (id == mark) return true;
    ids.push_back(id);
    return false;
  });
  if (err && !err.Is(services::EOE())) return err;
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::string TextSanitizer::Text(std::string_view field, const std::string& raw) {
  if (base::ValidUtf8(raw)) return raw;
  ++replaced_;
  logger_.Warn("text is not UTF-8, sent with replacement characters",
               {{"id", id_}, {"field", field}, {"raw_hex", Hex(raw)}});
  return base::ToValidUtf8(raw);
}

}  // namespace tavro::cloud::upload
