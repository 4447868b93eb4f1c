/*
 * Counts, for each file, the references that processes hold on it through writing or mapping. Two
 * tables are kept in step: procs_ remembers what each process did with which file, and files_
 * holds the totals per file. Writes, maps and forks add to both, while close, exec and exit take
 * back what the process entry says it contributed. A file whose two counts reach zero must leave
 * files_, because IsWriteMapped looks only at whether an entry exists. Changes hold mu_
 * exclusively and queries hold it shared.
 */
#include "src/Varrowin/Varrowin/EndpointSecurityFileInfo.h"

#include <mutex>

#include "src/Varrowin/Varrowin/Trace.h"

// Initial bucket counts only; both tables can grow beyond them.
EndpointSecurityFileInfo::EndpointSecurityFileInfo() : files_(1024), procs_(128) {}

void EndpointSecurityFileInfo::OnWrite(int pid, const FileUnique& file) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  ProcFiles& pf = procs_[pid];
  // A file the process already holds, even if only mapped, is left alone, so repeated writes count
  // once.
  if (pf.count(file)) return;
  EKT_TRACE("[INFO] Adding file inode[%lld] to pid[%d]", static_cast<long long>(file.inode), pid);
  pf[file].written = true;
  files_[file].write_cnt++;
}

void EndpointSecurityFileInfo::OnMmap(int pid, const FileUnique& file) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  FileProcCache& e = procs_[pid][file];
  e.mapped = true;
  FileCache& fc = files_[file];
  fc.map_cnt++;
  EKT_TRACE("File inode[%lld] file_cache map_cnt %d pid cache mapped %d", static_cast<long long>(file.inode),
            fc.map_cnt, e.mapped);
}

// still_tracked is left untouched when the process or file is unknown, so the caller must
// initialise it.
void EndpointSecurityFileInfo::OnClose(int pid, const FileUnique& file, bool* still_tracked) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  auto p = procs_.find(pid);
  if (p == procs_.end()) return;
  auto e = p->second.find(file);
  if (e == p->second.end()) return;
  auto f = files_.find(file);
  if (f == files_.end()) {
    EKT_TRACE("[ERROR] File cache not sync");
    // A zero entry gives the code below a valid iterator to work on.
    f = files_.emplace(file, FileCache{}).first;
  }
  *still_tracked = true;
  // Only the write reference is given back. A mapping outlives the close of its descriptor, so
  // map_cnt stays.
  f->second.write_cnt = static_cast<int16_t>(f->second.write_cnt - (e->second.written ? 1 : 0));
  e->second.written = false;
  if (f->second.write_cnt < 0) EKT_TRACE("[ERROR] Write_cnt is negative");
  if (f->second.write_cnt == 0 && f->second.map_cnt == 0) {
    *still_tracked = false;
    files_.erase(f);
    EKT_TRACE("[INFO] Removed file inode[%lld] from file cache %d fd", static_cast<long long>(file.inode), pid);
  }
  // A mapped file stays listed so that exec or exit can release the mapping later.
  if (!e->second.mapped) {
    p->second.erase(e);
    EKT_TRACE("[INFO] Removed file inode[%lld] from pid[%d]", static_cast<long long>(file.inode), pid);
  }
  if (p->second.empty()) {
    procs_.erase(p);
    EKT_TRACE("[INFO] Removed pid[%d] from pid cache", pid);
  }
}

// The caller must hold mu_ exclusively; locking it here again would deadlock, as the mutex is not
// recursive. report_negative also selects which trace lines appear.
void EndpointSecurityFileInfo::Release(int pid, bool report_negative) {
  auto p = procs_.find(pid);
  if (p == procs_.end()) {
    if (!report_negative) EKT_TRACE("[INFO] Pid[%d] has no files", pid);
    return;
  }
  if (report_negative) EKT_TRACE("Removing files for pid[%d]", pid);
  for (const auto& [file, e] : p->second) {
    auto f = files_.find(file);
    if (f == files_.end()) continue;
    f->second.write_cnt = static_cast<int16_t>(f->second.write_cnt - (e.written ? 1 : 0));
    f->second.map_cnt = static_cast<int16_t>(f->second.map_cnt - (e.mapped ? 1 : 0));
    if (report_negative && (f->second.write_cnt < 0 || f->second.map_cnt < 0)) {
      EKT_TRACE("[ERROR] must be > 0, write[%d] map[%d] inode[%lld]", f->second.write_cnt, f->second.map_cnt,
                static_cast<long long>(file.inode));
    }
    if (f->second.write_cnt == 0 && f->second.map_cnt == 0) files_.erase(f);
  }
  // Comes last because the loop walks the map stored in this entry.
  procs_.erase(p);
}

void EndpointSecurityFileInfo::OnExec(int pid) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Release(pid, true);
}

void EndpointSecurityFileInfo::OnExit(int pid) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Release(pid, false);
}

void EndpointSecurityFileInfo::OnFork(int child, int parent) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  auto p = procs_.find(parent);
  if (p == procs_.end()) {
    EKT_TRACE("[INFO] No files found for pid[%d]", parent);
    return;
  }
  EKT_TRACE("[INFO] Duplicate files from pid %d to %d", parent, child);
  // Copied before procs_[child] is touched: that insertion may rehash the table and invalidate p.
  ProcFiles copy = p->second;
  ProcFiles& c = procs_[child];
  for (const auto& [file, e] : copy) {
    EKT_TRACE("[INFO] Add file inode[%lld] opened %d mapped %d", static_cast<long long>(file.inode), e.written,
              e.mapped);
    c[file] = e;
    FileCache& fc = files_[file];
    // The child counts as a holder of its own: one writer becomes two after the fork.
    fc.write_cnt = static_cast<int16_t>(fc.write_cnt + (e.written ? 1 : 0));
    fc.map_cnt = static_cast<int16_t>(fc.map_cnt + (e.mapped ? 1 : 0));
  }
}

// True for any tracked file, whether it is written, mapped or both.
bool EndpointSecurityFileInfo::IsWriteMapped(const FileUnique& file) {
  std::shared_lock<qx::shared_mutex> l(mu_);
  return files_.count(file) != 0;
}

std::pair<int, int> EndpointSecurityFileInfo::Counts(const FileUnique& file) {
  std::shared_lock<qx::shared_mutex> l(mu_);
  auto f = files_.find(file);
  if (f == files_.end()) return {0, 0};
  return {f->second.write_cnt, f->second.map_cnt};
}
