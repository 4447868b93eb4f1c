#include "tavro/agent/quarantine_handler.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/no_symlinks.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "tavro/agent/operation_permissions.h"
#include "tavro/services/quarantine_plugin.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/utf8.h"
#include "tavro/services/settings_manager.h"

namespace tavro::agent {
namespace {

const base::Error& ErrNoQuarantine() {
  static const base::Error e = base::Error::New("quarantine not available");
  return e;
}

const base::Error& ErrUnknownAction() {
  static const base::Error e = base::Error::New("unknown action");
  return e;
}

// A destination the agent (root, with "/" or wherever it was started as
// its working folder) would otherwise resolve in surprising ways, or cut
// short at a NUL byte on its way to the store.
const base::Error& ErrInvalidPath() {
  static const base::Error e = base::Error::New("invalid path");
  return e;
}

bool UsablePath(const std::string& path) {
  return path.empty() || (path.front() == '/' && path.find('\0') == std::string::npos);
}

const base::Error& ErrNoDisinfection() {
  static const base::Error e = base::Error::New("disinfection not available");
  return e;
}

// The store's metadata, a JSON object of strings. What cannot be read is
// left out; the first problem comes back for the log.
base::Error DecodeMeta(const std::string& text, google::protobuf::Map<std::string, std::string>* meta) {
  if (text.empty()) return {};
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error::New("invalid JSON");
  if (!j.is_object()) return base::Error::New("metadata is not a JSON object");
  base::Error first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) {
      (*meta)[it.key()] = it.value().get<std::string>();
    } else if (!first) {
      first = base::Error::New("metadata value of " + it.key() + " is not a string");
    }
  }
  return first;
}

services::QuarantineEntry ToMessage(const quarantine::Entry& e, const log::Logger& logger) {
  services::QuarantineEntry m;
  m.set_entryid(e.Id);
  m.set_addedat(e.Timestamp.Unix());
  // Paths are bytes; message text is UTF-8. The raw bytes go to the log so
  // the entry can still be found on disk.
  bool path_replaced = false, threat_replaced = false;
  m.set_object(services::PathText(e.Path, &path_replaced));
  m.set_threat(services::PathText(e.ThreatName, &threat_replaced));
  if (path_replaced || threat_replaced) logger.Info("quarantine entry text is not utf-8", {{"id", e.Id}, {"path", base::Quote(e.Path)}});
  m.set_size(e.FileSize);
  if (base::Error err = DecodeMeta(e.MetaJson, m.mutable_meta())) logger.Info("meta unmarshal error", {err});
  return m;
}

// A folder that only this user may enter: created 0700 when absent,
// refused when it is a link, not a folder, someone else's, or open to
// others.
base::Error EnsurePrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::FsError("mkdir", folder, errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::FsError("lstat", folder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Error::New("unsafe temporary folder " + folder);
  }
  return {};
}

// A folder of its own inside the private one, removed with what it holds.
class ScratchFolder {
 public:
  static base::Result<ScratchFolder> Make(const std::string& parent) {
    std::string tmpl = parent + "/tqXXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return base::FsError("mkdtemp", tmpl, errno);
    return ScratchFolder(std::move(tmpl));
  }
  ScratchFolder(ScratchFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchFolder& operator=(ScratchFolder&& o) noexcept {
    std::swap(path_, o.path_);
    return *this;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    (void)::unlink(File().c_str());
    (void)::rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  std::string File() const { return path_ + "/object"; }

 private:
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Copies the open regular file `src` to a new file `name` of `dir`; never
// replaces what is there. A partial copy is removed.
base::Error CopyInto(int src, const struct stat& src_st, int dir, const std::string& name, const std::string& path) {
  base::UniqueFd dst(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              src_st.st_mode & 0777));
  if (!dst.valid()) return base::FsError("open", path, errno);
  struct stat dst_st {};
  if (::fstat(dst.get(), &dst_st) != 0) return base::FsError("stat", path, errno);
  base::Error err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::FsError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (base::Error werr = base::WriteAll(dst.get(), std::string_view(buf, static_cast<size_t>(n)), path)) {
      err = werr;
      break;
    }
  }
  if (!err && ::fsync(dst.get()) != 0) err = base::FsError("fsync", path, errno);
  if (err) (void)base::UnlinkIfSame(dir, name, dst_st);
  return err;
}

// Puts the cleaned copy at `target` without following a link in any of its
// folders and without replacing a file there: a rename when both are on
// one file system, else a copy.
base::Error PlaceCleanCopy(const ScratchFolder& scratch, const std::string& target) {
  base::Result<base::ParentFolder> parent = base::OpenParentNoSymlinks(target);
  if (!parent.ok()) return parent.error();
  base::Result<base::UniqueFd> from_dir = base::OpenNoSymlinks(scratch.Path(), O_RDONLY | O_DIRECTORY);
  if (!from_dir.ok()) return from_dir.error();
  if (::renameat2(from_dir->get(), "object", parent->fd.get(), parent->name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EXDEV) return base::FsError("rename", target, errno);
  base::UniqueFd src(::openat(from_dir->get(), "object", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid()) return base::FsError("open", scratch.File(), errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return base::FsError("stat", scratch.File(), errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New("not a regular file: " + scratch.File());
  return CopyInto(src.get(), st, parent->fd.get(), parent->name, target);
}

}  // namespace

base::Error QuarantineHandler::ListQuarantine(const services::Empty&,
                                              services::TavroAgent_ListQuarantineServer& stream) {
  deps_.logger.Debug("listing quarantine");
  services::QuarantinePlugin* quar = deps_.container != nullptr ? deps_.container->Quarantine() : nullptr;
  if (quar == nullptr) return ErrNoQuarantine();
  std::vector<services::QuarantineEntry> batch;
  batch.reserve(kListBatch);
  auto send = [&]() -> base::Error {
    std::sort(batch.begin(), batch.end(), [](const services::QuarantineEntry& a, const services::QuarantineEntry& b) {
      return a.addedat() > b.addedat();
    });
    base::Error err;
    for (const services::QuarantineEntry& e : batch) {
      if ((err = stream.Send(e))) {
        deps_.logger.Debug("failed to send quarantine entry", {err});
        break;
      }
    }
    batch.clear();
    return err;
  };
  TAVRO_RETURN_IF_ERROR(quar->Walk([&](const quarantine::Entry& e) -> base::Error {
    batch.push_back(ToMessage(e, deps_.logger));
    if (batch.size() < kListBatch) return {};
    return send();
  }));
  return send();
}

void QuarantineHandler::UpdateQuarantineEntry(const services::RequestContext&,
                                              const services::QuarantineUpdateRequest& request) const {
  deps_.logger.Debug("executing " + std::to_string(request.updates_size()) + " quarantine updates");
}

base::Error QuarantineHandler::UpdateQuarantine(const services::RequestContext& ctx,
                                                const services::QuarantineUpdateRequest& request,
                                                services::QuarantineUpdateResponse* response) {
  services::QuarantinePlugin* quar = deps_.container != nullptr ? deps_.container->Quarantine() : nullptr;
  if (quar == nullptr) return ErrNoQuarantine();
  const services::SecurityContext sc =
      PermissionGate::AclResolver(deps_.container != nullptr ? deps_.container->Acl() : nullptr)(ctx);
  for (const services::QuarantineUpdateRequest_EntryUpdate& u : request.updates()) {
    auto* result = response->add_results();
    result->set_entryid(u.entryid());
    result->set_succeeded(true);
    // Delete ignores the path; every other action may put a file there.
    const bool bad_path = u.action() != services::QuarantineUpdateRequest_Action_Delete && !UsablePath(u.path());
    if (base::Error err = bad_path ? ErrInvalidPath() : Apply(sc, u)) {
      result->set_succeeded(false);
      result->set_reason(err.Text());
      deps_.logger.Debug("quarantine update failed", {{"reason", err.Text()}, {"entryId", u.entryid()}});
    }
  }
  return {};
}

base::Error QuarantineHandler::Apply(const services::SecurityContext& sc,
                                     const services::QuarantineUpdateRequest_EntryUpdate& u) const {
  services::QuarantinePlugin* quar = deps_.container->Quarantine();
  switch (u.action()) {
    case services::QuarantineUpdateRequest_Action_Delete:
      return quar->Remove(u.entryid(), u.action(), {});
    case services::QuarantineUpdateRequest_Action_Restore:
      return quar->Restore(u.entryid(), u.path(), {});
    case services::QuarantineUpdateRequest_Action_RestoreIgnore:
      // The exclusion comes first and stays even if the restore fails: a
      // restored file must not be caught again the moment it lands.
      return quar->Restore(u.entryid(), u.path(), {[this, &sc, &u] { return ExcludeStep(sc, u.entryid(), u.path()); }});
    case services::QuarantineUpdateRequest_Action_DisinfectRestore:
      return quar->Remove(u.entryid(), u.action(), {[this, &u] { return DisinfectStep(u.entryid(), u.path()); }});
    default:
      return ErrUnknownAction();
  }
}

base::Result<std::string> QuarantineHandler::RestorePath(const std::string& id, const std::string& path) const {
  if (!path.empty()) return path;
  base::Result<quarantine::Entry> entry = deps_.container->Quarantine()->Get(id);
  if (!entry.ok()) return entry.error();
  return entry->Path;
}

base::Error QuarantineHandler::ExcludeStep(const services::SecurityContext& sc, const std::string& id,
                                           const std::string& path) const {
  base::Result<std::string> target = RestorePath(id, path);
  if (!target.ok()) return target.error();
  services::SettingsManager* settings = deps_.container->Settings();
  if (settings == nullptr) return base::Error::New("settings not available");
  services::ExclusionAddResult added = settings->AddExcludedPaths(sc, services::kExclusionTypeLocal, {*target});
  if (added.error) return added.error;
  if (services::ScanPlugin* scan = deps_.container->Scan()) (void)scan->SyncSettings();
  return {};
}

base::Error QuarantineHandler::DisinfectStep(const std::string& id, const std::string& path) const {
  if (!deps_.disinfect_file || deps_.private_temp_folder.empty()) return ErrNoDisinfection();
  base::Result<std::string> target = RestorePath(id, path);
  if (!target.ok()) return target.error();
  // The copy is cleaned as root: it lives where no other user can reach or
  // predict it, never in the shared temporary folder.
  TAVRO_RETURN_IF_ERROR(EnsurePrivateFolder(deps_.private_temp_folder));
  base::Result<ScratchFolder> scratch = ScratchFolder::Make(deps_.private_temp_folder);
  if (!scratch.ok()) return scratch.error();
  TAVRO_RETURN_IF_ERROR(deps_.container->Quarantine()->Copy(id, scratch->File()));
  TAVRO_RETURN_IF_ERROR(deps_.disinfect_file(scratch->File()));
  return PlaceCleanCopy(*scratch, *target);
}

}  // namespace tavro::agent
