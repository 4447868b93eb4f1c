/*
 * Keeps the small TOML file that says which of two folders is current and which is next. Loading
 * creates the location if needed, decodes and validates the file, then takes version and time from
 * the current folder itself; the copies in the file are merely type-checked. Flushing encodes the
 * state and writes the whole file atomically.
 */
#include "core/update/sync_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/path.h"
#include "base/toml_reader.h"
#include "base/unique_fd.h"

namespace tavro::update {
namespace {

base::Error InvalidPaths(const SyncState& s) {
  return base::Errorf("invalid path in sync state. current '%s', next '%s'", s.current.c_str(),
                      s.next.c_str());
}

bool KnownFolder(const std::string& f) { return f == kFolderA || f == kFolderB; }

base::Error WrongType(std::string_view key, const toml::node& node) {
  const toml::source_position pos = node.source().begin;
  return base::Errorf("toml: line %u: key %s has the wrong type", static_cast<unsigned>(pos.line),
                      std::string(key).c_str());
}

// One "key = value" line; toml++ does the quoting and the date-time form.
template <typename T>
std::string Line(std::string_view key, T value) {
  toml::table t;
  t.insert(key, std::move(value));
  std::ostringstream out;
  // With this flag set toml++ may choose single quotes; clearing it keeps the strings
  // double-quoted.
  out << toml::toml_formatter(t, toml::toml_formatter::default_flags &
                                     ~toml::format_flags::allow_literal_strings);
  return out.str() + "\n";
}

}  // namespace

// Keys missing from the text keep what *state already holds. After an error *state may be partly
// overwritten.
base::Error DecodeSyncState(std::string_view text, SyncState* state) {
  base::Result<toml::table> parsed = base::ParseToml(text);
  if (!parsed.ok()) return parsed.error();
  const toml::table& table = *parsed;
  if (const toml::node* n = table.get("defver"); n != nullptr && !n->is_string()) {
    return WrongType("defver", *n);
  }
  if (const toml::node* n = table.get("timestamp"); n != nullptr && !n->is_date_time()) {
    return WrongType("timestamp", *n);
  }
  for (auto [key, field] : {std::pair<const char*, std::string*>{"current", &state->current},
                            std::pair<const char*, std::string*>{"next", &state->next}}) {
    const toml::node* n = table.get(key);
    if (n == nullptr) continue;
    if (!n->is_string()) return WrongType(key, *n);
    *field = n->as_string()->get();
  }
  // Runs once both fields are merged with the defaults: a file with just current = "dbb" leaves
  // next at "dbb" too and is refused. It also stops names like "../victim" from being joined to
  // the location.
  if (!KnownFolder(state->current) || !KnownFolder(state->next) || state->current == state->next) {
    return InvalidPaths(*state);
  }
  return base::Error();
}

std::string EncodeSyncState(const SyncState& state) {
  // Offset 0 means UTC, matching the zero time_offset below that prints as Z.
  const base::Time::Civil c = state.def.Timestamp.ToCivil(0);
  toml::date_time ts{
      toml::date{c.year, c.month, c.day},
      toml::time{static_cast<uint8_t>(c.hour), static_cast<uint8_t>(c.minute), static_cast<uint8_t>(c.second)},
      toml::time_offset{}};
  // toml++ keeps a table's keys sorted, so a single table would put current first; one table per
  // line fixes this order.
  return Line("defver", state.def.Version) + Line("timestamp", ts) + Line("current", state.current) +
         Line("next", state.next);
}

base::Result<SyncState> LoadSyncState(const std::string& location) {
  SyncState state;
  struct stat st;
  if (::stat(location.c_str(), &st) != 0) {
    // mkdir makes one level, so a missing parent is an error.
    if (::mkdir(location.c_str(), 0777) != 0) return base::FsError("mkdir", location, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Error::New("location not a directory");
  }

  const std::string file = base::path::Join(location, kSyncFile);
  if (::stat(file.c_str(), &st) != 0) {
    // First run: default folders, an empty definitions state and no error.
    if (errno == ENOENT) return state;
    return base::FsError("stat", file, errno);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::FsError("open", file, errno != 0 ? errno : EIO);
  std::stringstream ss;
  ss << in.rdbuf();
  TAVRO_RETURN_IF_ERROR(DecodeSyncState(ss.str(), &state));

  base::Result<DefState> def = LoadDefState(base::path::Join(location, state.current));
  if (def.ok()) {
    state.def = *def;
  } else {
    // Kept beside the state instead of failing the load, so a sync can still be started over
    // unreadable definitions.
    state.def_error = def.error();
  }
  return state;
}

base::Error FlushSyncState(const std::string& location, const SyncState& state) {
  base::AtomicWriteOptions options;
  options.mode = 0644;
  // The temporary name is fixed, .sync.tmp for this file.
  options.temp_name = std::string(kSyncFile) + ".tmp";
  return base::WriteFileAtomically(base::path::Join(location, kSyncFile), EncodeSyncState(state), options);
}

}  // namespace tavro::update
