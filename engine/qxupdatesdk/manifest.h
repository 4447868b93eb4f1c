// The manifest of a definitions source (format in README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::qxupdatesdk {

struct ManifestFile {
  std::string path;    // relative, '/'-separated, checked by SafeRelativePath
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct Manifest {
  std::string version;
  std::optional<int64_t> time;  // publication time, seconds since 1970 UTC
  std::vector<ManifestFile> files;
};

inline constexpr size_t kMaxManifestSize = 4 * 1024 * 1024;
inline constexpr size_t kMaxFiles = 100000;
inline constexpr uint64_t kMaxFileSize = 4ull << 30;

// True when `path` names a place below the target folder: relative, no empty,
// "." or ".." component, no control character or backslash, and not one of
// the names the updater keeps for itself (".staging", "Plugins/update.txt").
bool SafeRelativePath(std::string_view path);

// True for versions that fit on the "Version: " line: 1 to 64 characters of
// letters, digits, '.', '-', '_' and '+'.
bool ValidVersion(std::string_view version);

// Parses a manifest; an error text on failure.
std::optional<Manifest> ParseManifest(std::string_view text, std::string* error);

std::string EncodeManifest(const Manifest& m);

}  // namespace tavro::qxupdatesdk
