/*
 * Keeps two independent lists of path flags, process paths in a hash map and file paths in a
 * character trie, each with its own enable flag and lock. A list must be switched on before adds
 * or lookups work, and each real change of its state empties it. The trie takes no lock, so the
 * outer class locks around each call. In both lists an add changes only the bits under mask.
 */
#include "src/Varrowin/common/EndpointSecurityExceptions.h"

#include <cctype>
#include <mutex>

#include "src/Varrowin/Varrowin/Trace.h"

namespace qx {
namespace {
// tolower() is undefined for negative values other than EOF, which a plain char can hold for
// non-ASCII bytes.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

PathTrie::PathTrie() : root_(std::make_unique<Node>()) { root_->children.max_load_factor(1.0); }

void PathTrie::insert_impl(const char* path, uint64_t value, uint64_t mask) {
  if (path == nullptr) return;
  Node* node = root_.get();
  for (const char* p = path; *p != 0; ++p) {
    if (*p == '/' && p[1] == 0) break;  // a trailing slash names the same entry
    char c = Lower(*p);
    auto& child = node->children[c];
    if (!child) {
      child = std::make_unique<Node>();
      child->parent = node;
      child->children.max_load_factor(1.0);
    }
    node = child.get();
  }
  node->flags = (node->flags & ~mask) | (value & mask);
  // If the write left a leaf without flags, the branch just walked or created is removed again.
  recursive_cleanup(node);
}

// Climbs towards the root, removing nodes that have neither flags nor children. It stops at the
// root, at a flagged node or where another path branches off.
void PathTrie::recursive_cleanup(Node* node) {
  while (node != nullptr && node->parent != nullptr && node->flags == 0 && node->children.empty()) {
    Node* parent = node->parent;
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
      if (it->second.get() == node) {
        // The map owns the node, so this destroys it; that is why parent was read first and the
        // loop must stop here.
        parent->children.erase(it);
        break;
      }
    }
    node = parent;
  }
}

// The caller must set *deepest to 0: only *ancestors is reset here, and the first match ORs the
// old *deepest into it.
bool PathTrie::find_impl(uint64_t* ancestors, uint64_t* deepest, const char* path) const {
  *ancestors = 0;
  if (path == nullptr || *path == 0) return false;
  const Node* node = root_.get();
  for (const char* p = path; *p != 0; ++p) {
    auto it = node->children.find(Lower(*p));
    // Flags found so far stay in the outputs, so a file below a stored folder returns false but
    // still reports that folder.
    if (it == node->children.end()) return false;
    node = it->second.get();
    // Counts only where a component of the query ends. With /users/a = 4 and /users/a/b = 1, the
    // query /users/a/b/c.txt takes deepest from 0 to 4 to 1, and ancestors ends as 4.
    if ((p[1] == '/' || p[1] == 0) && node->flags != 0) {
      *ancestors |= *deepest;
      *deepest = node->flags;
    }
  }
  return node->flags != 0;
}

void PathTrie::clear() {
  root_->children.clear();
  root_->flags = 0;
}

size_t PathTrie::NodeCount() const {
  // The root is counted, so an empty trie gives 1.
  size_t n = 0;
  std::function<void(const Node*)> walk = [&](const Node* node) {
    n++;
    for (auto& [c, child] : node->children) walk(child.get());
  };
  walk(root_.get());
  return n;
}

}  // namespace qx

bool EndpointSecurityExceptions::EnableProcPath(bool enable) {
  bool expected = !enable;
  // Flips the flag only from the opposite state. On failure expected receives the current state,
  // which the trace prints.
  if (!proc_enabled_.compare_exchange_strong(expected, enable)) {
    EKT_TRACE("[INFO] Procpath Exceptions state already %d. Request to change its state to %d", expected, enable);
    return false;
  }
  std::unique_lock<qx::shared_mutex> l(proc_mu_);
  proc_paths_.clear();
  return true;
}

int EndpointSecurityExceptions::ClearProcPath() {
  std::unique_lock<qx::shared_mutex> l(proc_mu_);
  proc_paths_.clear();
  return 0;
}

bool EndpointSecurityExceptions::AddProcPath(const char* path, uint64_t value, uint64_t mask) {
  if (path == nullptr) return false;
  if (!proc_enabled_) {
    EKT_TRACE("[ERROR] ProcPath exceptions are not enabled");
    return false;
  }
  std::unique_lock<qx::shared_mutex> l(proc_mu_);
  auto it = proc_paths_.find(path);
  if (it != proc_paths_.end()) {
    it->second = (it->second & ~mask) | (value & mask);
  } else {
    // Value 0xF with mask 4 stores 4. Unlike in the trie, an entry whose flags become 0 stays
    // listed.
    proc_paths_.emplace(path, value & mask);
  }
  return true;
}

bool EndpointSecurityExceptions::FindProcPath(const char* path, uint64_t* flags) {
  if (path == nullptr || !proc_enabled_) return false;
  std::shared_lock<qx::shared_mutex> l(proc_mu_);
  auto it = proc_paths_.find(path);
  if (it == proc_paths_.end()) return false;
  *flags = it->second;
  return true;
}

// fn must not call a method that locks proc_mu_, since this thread already holds it.
void EndpointSecurityExceptions::ForEachProcPath(const std::function<void(const std::string&, uint64_t)>& fn) {
  std::shared_lock<qx::shared_mutex> l(proc_mu_);
  for (const auto& [p, f] : proc_paths_) fn(p, f);
}

bool EndpointSecurityExceptions::EnableFiles(bool enable) {
  bool expected = !enable;
  if (!files_enabled_.compare_exchange_strong(expected, enable)) {
    EKT_TRACE("[INFO] Files Exceptions state already %d. Request to change its state to %d", expected, enable);
    return false;
  }
  std::unique_lock<qx::shared_mutex> l(files_mu_);
  trie_.clear();
  return true;
}

bool EndpointSecurityExceptions::AddPath(const char* path, uint64_t value, uint64_t mask) {
  if (path == nullptr) return false;
  if (!files_enabled_) {
    EKT_TRACE("[ERROR] Files exceptions are not enabled");
    return false;
  }
  std::unique_lock<qx::shared_mutex> l(files_mu_);
  trie_.insert_impl(path, value, mask);
  return true;
}

bool EndpointSecurityExceptions::FindPath(const char* path, uint64_t* ancestors, uint64_t* deepest) {
  // The outputs are left untouched on this path.
  if (path == nullptr || !files_enabled_) return false;
  std::shared_lock<qx::shared_mutex> l(files_mu_);
  return trie_.find_impl(ancestors, deepest, path);
}
