// Aho–Corasick multi-pattern matcher over byte strings, fed in pieces so a
// file can be read in chunks: the state carries over between pieces and a
// match that spans two chunks is found like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::qxscan {

class Matcher {
 public:
  // Automata up to this many nodes get a full transition table (one lookup
  // per byte); larger ones walk sparse edges and failure links.
  static constexpr size_t kDefaultDenseLimit = 16384;

  // Patterns must be non-empty; equal patterns each report their own index.
  explicit Matcher(const std::vector<std::string>& patterns,
                   size_t dense_limit = kDefaultDenseLimit);

  // Position in the input: automaton node and bytes consumed so far.
  struct State {
    int32_t node = 0;
    uint64_t offset = 0;
  };

  // Feeds `size` bytes; calls on_match(pattern index, end offset) for every
  // occurrence, the end offset being one past its last byte in the whole
  // input. on_match returns false to stop early; Feed then returns false.
  template <typename OnMatch>
  bool Feed(State& st, const uint8_t* data, size_t size, OnMatch&& on_match) const;

  size_t Nodes() const { return fail_.size(); }
  bool Dense() const { return !dense_.empty(); }
  size_t PatternLength(int32_t index) const { return lengths_[index]; }

 private:
  int32_t Step(int32_t node, uint8_t c) const;

  // Sparse form: edges of node n are edge_byte_/edge_to_[edge_begin_[n] ..
  // edge_begin_[n + 1]), sorted by byte.
  std::vector<uint32_t> edge_begin_;
  std::vector<uint8_t> edge_byte_;
  std::vector<int32_t> edge_to_;
  std::vector<int32_t> fail_;
  // First pattern ending at a node (-1: none), further ones chained by
  // same_next_; dict_ is the nearest node down the failure chain with output.
  std::vector<int32_t> out_;
  std::vector<int32_t> same_next_;
  std::vector<int32_t> dict_;
  std::vector<size_t> lengths_;
  // 1 for nodes where some pattern ends (directly or down the chain).
  std::vector<uint8_t> emits_;
  // Full transition table, node * 256 + byte, when small enough.
  std::vector<int32_t> dense_;
};

template <typename OnMatch>
bool Matcher::Feed(State& st, const uint8_t* data, size_t size, OnMatch&& on_match) const {
  int32_t node = st.node;
  const int32_t* table = dense_.empty() ? nullptr : dense_.data();
  const uint8_t* emits = emits_.data();
  for (size_t i = 0; i < size; ++i) {
    node = table ? table[static_cast<size_t>(node) * 256 + data[i]] : Step(node, data[i]);
    if (!emits[node]) continue;
    for (int32_t hit = out_[node] >= 0 ? node : dict_[node]; hit > 0; hit = dict_[hit]) {
      for (int32_t p = out_[hit]; p >= 0; p = same_next_[p]) {
        if (!on_match(p, st.offset + i + 1)) {
          st.node = node;
          st.offset += i + 1;
          return false;
        }
      }
    }
  }
  st.node = node;
  st.offset += size;
  return true;
}

}  // namespace tavro::qxscan
