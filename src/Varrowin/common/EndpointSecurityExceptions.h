// Path-based exceptions: executables matched by their exact path, and files
// or folders matched by prefix on component boundaries regardless of ASCII
// case, in a character trie with a flag word per node.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "src/Varrowin/common/qx_types.h"

namespace qx {

class PathTrie {
 public:
  PathTrie();
  void insert_impl(const char* path, uint64_t value, uint64_t mask);
  // Deepest: the flags of the longest stored prefix of `path` ending on a
  // component boundary; ancestors: those of the shorter ones. True when the
  // path itself is stored.
  bool find_impl(uint64_t* ancestors, uint64_t* deepest, const char* path) const;
  void clear();
  size_t NodeCount() const;

 private:
  struct Node {
    Node* parent = nullptr;
    std::unordered_map<char, std::unique_ptr<Node>> children;
    uint64_t flags = 0;
  };
  void recursive_cleanup(Node* node);
  std::unique_ptr<Node> root_;
};

}  // namespace qx

class EndpointSecurityExceptions {
 public:
  bool EnableProcPath(bool enable);
  int ClearProcPath();
  bool AddProcPath(const char* path, uint64_t value, uint64_t mask);
  bool FindProcPath(const char* path, uint64_t* flags);
  bool EnableFiles(bool enable);
  bool AddPath(const char* path, uint64_t value, uint64_t mask);
  bool FindPath(const char* path, uint64_t* ancestors, uint64_t* deepest);
  // Calls `fn` with every process path and its flags under the lock.
  void ForEachProcPath(const std::function<void(const std::string&, uint64_t)>& fn);

 private:
  std::atomic<bool> proc_enabled_{false};
  qx::shared_mutex proc_mu_;
  std::unordered_map<std::string, uint64_t> proc_paths_;
  std::atomic<bool> files_enabled_{false};
  qx::shared_mutex files_mu_;
  qx::PathTrie trie_;
};
