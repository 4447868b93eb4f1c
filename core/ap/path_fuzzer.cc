// Paths come from the kernel for every file access: normalising them and
// asking the policy must never crash, and normalising is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/ap/fs_policy.h"
#include "base/strings.h"
#include "base/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines before the last are configured folders (protected, then after a
  // line "--" exceptions); the last line is the request's path.
  std::vector<std::string> lines = tavro::base::Split(in, '\n');
  tavro::ap::FsPolicyConfig cfg;
  bool except = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "--") {
      except = true;
      continue;
    }
    (except ? cfg.excepted_paths : cfg.protected_paths).push_back(lines[i]);
  }
  const std::string path = lines.empty() ? std::string() : lines.back();

  tavro::ap::FsPolicy policy(cfg, tavro::log::Logger());
  const bool prot = policy.IsProtected(path);
  if (auto norm = tavro::ap::NormalizePath(path)) {
    auto again = tavro::ap::NormalizePath(*norm);
    if (!again || *again != *norm) abort();
    if (policy.IsProtected(*norm) != prot) abort();
  } else if (prot) {
    abort();
  }
  if (tavro::base::ValidUtf8(path) && !tavro::base::ValidUtf8(tavro::base::Utf8Lower(path))) abort();
  policy.Protect(path);
  policy.Except(path);
  if (policy.IsProtected(path) && tavro::ap::NormalizePath(path) == std::nullopt) abort();
  return 0;
}
