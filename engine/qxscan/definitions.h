// Threat definitions of one definitions folder: the signatures read from the
// "*.qsd" files of its "Plugins" folder (format in README.md) and the matcher
// built over them. Immutable once loaded; scans share it by shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/qxscan/matcher.h"

namespace tavro::qxscan {

// Limits that keep a hostile or broken definitions file from exhausting
// memory or time.
inline constexpr size_t kMaxDefsFileBytes = 4 << 20;
inline constexpr size_t kMaxLineBytes = 8192;
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxPatternBytes = 1024;
inline constexpr size_t kMaxSignatures = 65536;
// All patterns of a folder together: bounds the matcher's memory.
inline constexpr size_t kMaxTotalPatternBytes = 2 << 20;
inline constexpr uint32_t kMaxStallMs = 3600000;
inline constexpr uint32_t kMaxSlowCount = 10000;
inline constexpr uint32_t kMaxSlowMs = 60000;

struct Signature {
  std::string name;
  int32_t threat_type = 0;
  std::string pattern;
  // Test behaviours: wait this long once matched (cancellable), and report
  // slow_count extra objects slow_ms apart.
  uint32_t stall_ms = 0;
  uint32_t slow_count = 0;
  uint32_t slow_ms = 0;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// Parses the text of one definitions file; `file` only names it in errors
// ("main.qsd:3: bad threat type"). Appends to `out`.
base::Error ParseDefinitions(std::string_view text, std::string_view file,
                             std::vector<Signature>* out);

// One line per signature in a stable form, for golden comparisons.
std::string DescribeSignatures(const std::vector<Signature>& sigs);

class Definitions {
 public:
  explicit Definitions(std::vector<Signature> sigs);

  struct Loaded {
    std::shared_ptr<const Definitions> defs;  // null on failure
    int32_t code = 0;                         // engine result code
    base::Error error;
  };
  // Reads `folder`/Plugins/*.qsd in name order. Every file must parse and the
  // folder must yield at least one signature.
  static Loaded Load(const std::string& folder);

  const std::vector<Signature>& Signatures() const { return sigs_; }
  const Matcher& GetMatcher() const { return matcher_; }

 private:
  std::vector<Signature> sigs_;
  Matcher matcher_;
};

}  // namespace tavro::qxscan
