// Per-file verdict bits (1 allowed, 2 denied), bounded: at 10000 entries the
// first 5000 in table order are dropped.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "src/Varrowin/common/qx_types.h"

enum VerdictOp : int { kVerdictOpReplace = 0, kVerdictOpAnd = 1, kVerdictOpOr = 2 };

class VerdictCacheEx {
 public:
  static constexpr size_t kLimit = 10000;
  static constexpr size_t kPurge = 5000;

  VerdictCacheEx();
  bool set(const FileUnique& key, uint32_t bits);
  bool get(const FileUnique& key, uint32_t* bits);
  bool update(const FileUnique& key, uint32_t bits, int op, uint32_t mask);
  bool remove(const FileUnique& key);
  void clear();
  void dump();
  size_t size();

 private:
  void Bound();
  qx::shared_mutex mu_;
  std::unordered_map<FileUnique, uint32_t, FileUniqueHash> table_;
};
