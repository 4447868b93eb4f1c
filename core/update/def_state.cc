/*
 * Reads the version and update time of a definitions folder. LoadDefState takes in the whole file
 * and hands its text to ParseDefState, which picks lines by prefix in whatever order they come and
 * ignores the rest.
 */
#include "core/update/def_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"

namespace tavro::update {
namespace {

constexpr std::string_view kVersionPrefix = "Version: ";
constexpr std::string_view kTimePrefix = "Update time GMT:";
// The seconds a Time can hold (years 1 to 9999); others count as no time.
constexpr int64_t kMinSeconds = -62135596800;
// Both bounds are inclusive: 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMaxSeconds = 253402300799;

}  // namespace

base::Result<DefState> ParseDefState(std::string_view text) {
  DefState state;
  // A separate flag, because second 0 is a valid time and cannot stand for "not seen".
  bool have_time = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (base::HasPrefix(line, kVersionPrefix)) {
      state.Version = std::string(base::TrimSpace(line.substr(kVersionPrefix.size())));
    } else if (base::HasPrefix(line, kTimePrefix)) {
      std::optional<int64_t> s = base::ParseInt(base::TrimSpace(line.substr(kTimePrefix.size())));
      // A malformed or out-of-range time is skipped and leaves an earlier good one in place,
      // whereas a later blank version does overwrite.
      if (s && *s >= kMinSeconds && *s <= kMaxSeconds) {
        state.Timestamp = base::Time::FromUnix(*s);
        have_time = true;
      }
    }
  }
  if (state.Version.empty() || !have_time) return base::Error::New("failed to parse update file");
  return state;
}

base::Result<DefState> LoadDefState(const std::string& folder) {
  const std::string path = base::path::Join({folder, "Plugins", "update.txt"});
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::FsError("stat", path, errno);
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when it fails to open, so EIO stands in for 0.
  if (!in) return base::FsError("open", path, errno != 0 ? errno : EIO);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseDefState(ss.str());
}

}  // namespace tavro::update
