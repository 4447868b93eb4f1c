// tupdate: a stand-in for the application-update tool, over a repository
// folder on this machine.
//
//   tupdate pkg list|sync|update [options]
//   tupdate pkg drop|install --id ID [options]
//
// Options, each with a value: --rt (repository type; only "direct"), --ru
// (repository address; only file:///absolute/folder), --proxy_server,
// --proxy_auth (accepted and unused: the repository is local), --pkg
// (comma-separated package ids to handle; all when absent), --pc, --pv,
// --pn (product code, vendor and name; accepted and unused).
//
// The repository folder holds
//   packages.json  a JSON array of package records: {"Id", "Type", "Source",
//                  "Location", "Timestamp", "Version": {"Version": [four
//                  numbers], "Commit", "Package"}}
//   state.json     written here: {"installed": {id: [four numbers]},
//                  "dropped": {id: [four numbers]}}
//
// A package is pending when its version is newer than the one installed
// under its id and than the one dropped under it. list prints every pending
// package, one record per line; sync prints the newest package of the
// repository (pending or not); update installs every pending package and
// prints the records it installed; drop skips the newest pending version of
// --id, install installs it. Records are printed as they stand in
// packages.json, one line each.
//
// Exit status 0 on success, 1 when the repository cannot do what was asked,
// 2 for a command line it does not understand; the reason goes to standard
// error. With TUPDATE_ARGV_LOG set, the arguments of every run are first
// appended to that file as one JSON array per line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace {

using Json = nlohmann::ordered_json;
using Version = std::array<uint64_t, 4>;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Exit {
  int code;
  std::string message;
};

struct Options {
  std::string verb;
  std::map<std::string, std::string> values;

  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
};

const std::vector<std::string>& KnownOptions() {
  static const std::vector<std::string> known = {"--id",  "--rt", "--ru", "--proxy_server", "--proxy_auth",
                                                 "--pkg", "--pc", "--pv", "--pn"};
  return known;
}

std::optional<Exit> ParseArgs(const std::vector<std::string>& args, Options* o) {
  if (args.size() < 2 || args[0] != "pkg") {
    return Exit{kUsage, "usage: tupdate pkg list|sync|update|drop|install [--option value]..."};
  }
  o->verb = args[1];
  static const std::vector<std::string> verbs = {"list", "sync", "update", "drop", "install"};
  if (std::find(verbs.begin(), verbs.end(), o->verb) == verbs.end()) {
    return Exit{kUsage, "unknown command pkg " + o->verb};
  }
  for (size_t i = 2; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (std::find(KnownOptions().begin(), KnownOptions().end(), name) == KnownOptions().end()) {
      return Exit{kUsage, "unknown option " + name};
    }
    if (i + 1 >= args.size()) return Exit{kUsage, "option " + name + " needs a value"};
    o->values[name] = args[i + 1];
  }
  bool wants_id = o->verb == "drop" || o->verb == "install";
  if (wants_id && o->Get("--id").empty()) return Exit{kUsage, "pkg " + o->verb + " needs --id"};
  if (!wants_id && o->values.count("--id")) return Exit{kUsage, "pkg " + o->verb + " takes no --id"};
  std::string type = o->Get("--rt");
  if (!type.empty() && type != "direct") return Exit{kUsage, "unsupported repository type " + type};
  return std::nullopt;
}

std::optional<Exit> RepositoryFolder(const Options& o, std::string* folder) {
  std::string url = o.Get("--ru");
  if (url.empty()) return Exit{kUsage, "no repository given (--ru)"};
  constexpr std::string_view kScheme = "file://";
  if (!tavro::base::HasPrefix(url, kScheme) || url.size() == kScheme.size() || url[kScheme.size()] != '/') {
    return Exit{kUsage, "unsupported repository address " + url};
  }
  *folder = url.substr(kScheme.size());
  return std::nullopt;
}

std::optional<Version> ReadVersion(const Json& v) {
  if (!v.is_array() || v.size() > 4) return std::nullopt;
  Version out{};
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_number_unsigned()) return std::nullopt;
    out[i] = v[i].get<uint64_t>();
  }
  return out;
}

struct Entry {
  std::string id;
  Version version;
  Json record;
};

class Repository {
 public:
  explicit Repository(std::string folder) : folder_(std::move(folder)) {}

  std::optional<Exit> Load() {
    tavro::base::Result<std::string> text = tavro::base::ReadFile(folder_ + "/packages.json");
    if (!text.ok()) return Exit{kFailed, "repository: " + text.error().Text()};
    Json index = Json::parse(*text, nullptr, false);
    if (!index.is_array()) return Exit{kFailed, "repository: packages.json is not a JSON array"};
    for (const Json& r : index) {
      std::optional<Version> v;
      if (r.is_object() && r.contains("Id") && r["Id"].is_string() && r.contains("Version") &&
          r["Version"].is_object() && r["Version"].contains("Version")) {
        v = ReadVersion(r["Version"]["Version"]);
      }
      if (!v) return Exit{kFailed, "repository: a record in packages.json lacks Id or Version"};
      entries_.push_back({r["Id"].get<std::string>(), *v, r});
    }
    tavro::base::Result<std::string> state = tavro::base::ReadFile(folder_ + "/state.json");
    if (!state.ok()) {
      if (state.error().Errno() == ENOENT) return std::nullopt;
      return Exit{kFailed, "repository: " + state.error().Text()};
    }
    Json s = Json::parse(*state, nullptr, false);
    if (!s.is_object()) return Exit{kFailed, "repository: state.json is not a JSON object"};
    for (const char* table : {"installed", "dropped"}) {
      if (!s.contains(table)) continue;
      if (!s[table].is_object()) return Exit{kFailed, std::string("repository: state.json: bad ") + table};
      for (const auto& [id, v] : s[table].items()) {
        std::optional<Version> version = ReadVersion(v);
        if (!version) return Exit{kFailed, std::string("repository: state.json: bad ") + table};
        (std::string(table) == "installed" ? installed_ : dropped_)[id] = *version;
      }
    }
    return std::nullopt;
  }

  std::optional<Exit> Save() const {
    Json s = Json::object();
    s["installed"] = Json::object();
    s["dropped"] = Json::object();
    for (const auto& [id, v] : installed_) s["installed"][id] = v;
    for (const auto& [id, v] : dropped_) s["dropped"][id] = v;
    tavro::base::AtomicWriteOptions opts;
    opts.mode = 0644;
    if (tavro::base::Error err = tavro::base::WriteFileAtomically(folder_ + "/state.json", s.dump() + "\n", opts)) {
      return Exit{kFailed, "repository: " + err.Text()};
    }
    return std::nullopt;
  }

  // Pending packages among `wanted` (all when empty), in the index's order.
  std::vector<const Entry*> Pending(const std::vector<std::string>& wanted) const {
    std::vector<const Entry*> out;
    for (const Entry& e : entries_) {
      if (!Wanted(wanted, e.id)) continue;
      if (Newer(e.version, installed_, e.id) && Newer(e.version, dropped_, e.id)) out.push_back(&e);
    }
    return out;
  }

  // The newest package among `wanted`, the first of equal ones.
  const Entry* Newest(const std::vector<std::string>& wanted) const {
    const Entry* best = nullptr;
    for (const Entry& e : entries_) {
      if (Wanted(wanted, e.id) && (best == nullptr || e.version > best->version)) best = &e;
    }
    return best;
  }

  // The newest pending version of `id`.
  const Entry* NewestPending(const std::string& id, const std::vector<std::string>& wanted) const {
    const Entry* best = nullptr;
    for (const Entry* e : Pending(wanted)) {
      if (e->id == id && (best == nullptr || e->version > best->version)) best = e;
    }
    return best;
  }

  void Install(const Entry& e) { installed_[e.id] = std::max(installed_[e.id], e.version); }
  void Drop(const Entry& e) { dropped_[e.id] = std::max(dropped_[e.id], e.version); }

 private:
  static bool Wanted(const std::vector<std::string>& wanted, const std::string& id) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), id) != wanted.end();
  }
  static bool Newer(const Version& v, const std::map<std::string, Version>& table, const std::string& id) {
    auto it = table.find(id);
    return it == table.end() || v > it->second;
  }

  std::string folder_;
  std::vector<Entry> entries_;
  std::map<std::string, Version> installed_;
  std::map<std::string, Version> dropped_;
};

void Print(const Json& record) {
  std::string line = record.dump() + "\n";
  (void)tavro::base::WriteAll(1, line, "standard output");
}

void RecordArguments(const std::vector<std::string>& args) {
  const char* log = std::getenv("TUPDATE_ARGV_LOG");
  if (log == nullptr || *log == '\0') return;
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)tavro::base::WriteAll(fd, Json(args).dump() + "\n", log);
  ::close(fd);
}

std::optional<Exit> RunCommand(const Options& o) {
  std::string folder;
  if (auto e = RepositoryFolder(o, &folder)) return e;
  Repository repo(folder);
  if (auto e = repo.Load()) return e;
  std::vector<std::string> wanted;
  for (const std::string& id : tavro::base::Split(o.Get("--pkg"), ',')) {
    if (!id.empty()) wanted.push_back(id);
  }

  if (o.verb == "list") {
    for (const Entry* e : repo.Pending(wanted)) Print(e->record);
    return std::nullopt;
  }
  if (o.verb == "sync") {
    const Entry* e = repo.Newest(wanted);
    if (e == nullptr) return Exit{kFailed, "no package available"};
    Print(e->record);
    return std::nullopt;
  }
  if (o.verb == "update") {
    std::vector<const Entry*> pending = repo.Pending(wanted);
    for (const Entry* e : pending) repo.Install(*e);
    if (auto e = repo.Save()) return e;
    for (const Entry* e : pending) Print(e->record);
    return std::nullopt;
  }
  // drop, install
  const Entry* e = repo.NewestPending(o.Get("--id"), wanted);
  if (e == nullptr) return Exit{kFailed, "package " + o.Get("--id") + ": no update available"};
  if (o.verb == "drop") {
    repo.Drop(*e);
  } else {
    repo.Install(*e);
  }
  return repo.Save();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  RecordArguments(args);
  Options o;
  std::optional<Exit> failed = ParseArgs(args, &o);
  if (!failed) failed = RunCommand(o);
  if (!failed) return 0;
  std::string line = "tupdate: " + failed->message + "\n";
  (void)tavro::base::WriteAll(2, line, "standard error");
  return failed->code;
}
