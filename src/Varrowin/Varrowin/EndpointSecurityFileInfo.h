// Per file: how many processes hold it open for writing or mapped, so the
// pipeline can tell whether a file may still change.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "src/Varrowin/common/qx_types.h"

class EndpointSecurityFileInfo {
 public:
  EndpointSecurityFileInfo();
  void OnWrite(int pid, const FileUnique& file);
  void OnMmap(int pid, const FileUnique& file);
  void OnClose(int pid, const FileUnique& file, bool* still_tracked);
  void OnExec(int pid);
  void OnExit(int pid);
  void OnFork(int child, int parent);
  bool IsWriteMapped(const FileUnique& file);
  // Write and map counts of a file, {0, 0} when untracked.
  std::pair<int, int> Counts(const FileUnique& file);

 private:
  struct FileCache {
    int16_t write_cnt = 0;
    int16_t map_cnt = 0;
  };
  struct FileProcCache {
    bool mapped = false;
    bool written = false;
  };
  using ProcFiles = std::unordered_map<FileUnique, FileProcCache, FileUniqueHash>;
  void Release(int pid, bool report_negative);

  qx::shared_mutex mu_;
  std::unordered_map<FileUnique, FileCache, FileUniqueHash> files_;
  std::unordered_map<int, ProcFiles> procs_;
};
