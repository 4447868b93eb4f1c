/*
 * Builds the automaton in three passes: a trie of the patterns, then failure and dictionary links
 * breadth first, then a full transition table if the node count allows it. The temporary edge
 * lists are flattened into sorted arrays, which Step searches when there is no table. Feed follows
 * either form and gets the same node from both.
 */
#include "engine/qxscan/matcher.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace tavro::qxscan {

Matcher::Matcher(const std::vector<std::string>& patterns, size_t dense_limit) {
  // Build the trie with per-node edge lists, then flatten.
  std::vector<std::vector<std::pair<uint8_t, int32_t>>> edges(1);
  out_.assign(1, -1);
  same_next_.assign(patterns.size(), -1);
  lengths_.resize(patterns.size());
  auto child = [&edges](int32_t n, uint8_t c) -> int32_t {
    // A linear search, because the edges are not sorted until the trie is complete.
    for (const auto& [b, to] : edges[n])
      if (b == c) return to;
    return -1;
  };
  for (size_t p = 0; p < patterns.size(); ++p) {
    lengths_[p] = patterns[p].size();
    int32_t n = 0;
    for (unsigned char c : patterns[p]) {
      int32_t next = child(n, c);
      if (next < 0) {
        next = static_cast<int32_t>(edges.size());
        edges[n].emplace_back(c, next);
        edges.emplace_back();
        out_.push_back(-1);
      }
      n = next;
    }
    if (n == 0) continue;  // empty pattern: never reported
    // Keep ascending pattern order within a node.
    int32_t* slot = &out_[n];
    while (*slot >= 0) slot = &same_next_[*slot];
    *slot = static_cast<int32_t>(p);
  }

  const size_t nodes = edges.size();
  edge_begin_.assign(nodes + 1, 0);
  for (size_t n = 0; n < nodes; ++n) {
    std::sort(edges[n].begin(), edges[n].end());
    edge_begin_[n + 1] = edge_begin_[n] + static_cast<uint32_t>(edges[n].size());
  }
  edge_byte_.reserve(edge_begin_[nodes]);
  edge_to_.reserve(edge_begin_[nodes]);
  for (size_t n = 0; n < nodes; ++n) {
    for (const auto& [b, to] : edges[n]) {
      edge_byte_.push_back(b);
      edge_to_.push_back(to);
    }
  }

  // Failure and dictionary links, breadth first.
  fail_.assign(nodes, 0);
  // Zero doubles as "none" here: the root never has output, since empty patterns are skipped.
  dict_.assign(nodes, 0);
  std::deque<int32_t> queue;
  // The root's children keep failure link 0, so the walk starts with their children.
  for (const auto& [b, to] : edges[0]) queue.push_back(to);
  while (!queue.empty()) {
    int32_t n = queue.front();
    queue.pop_front();
    for (const auto& [b, to] : edges[n]) {
      int32_t f = fail_[n];
      int32_t target = -1;
      while (true) {
        target = child(f, b);
        if (target >= 0 || f == 0) break;
        f = fail_[f];
      }
      fail_[to] = target >= 0 ? target : 0;
      // The failure node is shallower, so its own link is already final. With "she" and "he", the
      // node for "she" fails to "he", which has output and becomes its dictionary link.
      dict_[to] = out_[fail_[to]] >= 0 ? fail_[to] : dict_[fail_[to]];
      queue.push_back(to);
    }
  }

  emits_.assign(nodes, 0);
  for (size_t n = 0; n < nodes; ++n) emits_[n] = out_[n] >= 0 || dict_[n] > 0;

  if (nodes <= dense_limit) {
    dense_.assign(nodes * 256, 0);
    // Nodes in breadth-first order have their failure node's row complete.
    std::vector<int32_t> order;
    order.reserve(nodes);
    order.push_back(0);
    for (size_t i = 0; i < order.size(); ++i)
      for (const auto& [b, to] : edges[order[i]]) order.push_back(to);
    for (int32_t n : order) {
      int32_t* row = &dense_[static_cast<size_t>(n) * 256];
      // Start from the failure node's transitions, then let the node's own edges override them;
      // this order makes a lookup equal to a full failure walk.
      if (n != 0) std::copy_n(&dense_[static_cast<size_t>(fail_[n]) * 256], 256, row);
      for (const auto& [b, to] : edges[n]) row[b] = to;
    }
  }
}

int32_t Matcher::Step(int32_t node, uint8_t c) const {
  while (true) {
    const uint32_t begin = edge_begin_[node];
    const uint32_t end = edge_begin_[node + 1];
    const uint8_t* first = edge_byte_.data() + begin;
    const uint8_t* last = edge_byte_.data() + end;
    const uint8_t* it = std::lower_bound(first, last, c);
    if (it != last && *it == c) return edge_to_[begin + (it - first)];
    // The root absorbs bytes it has no edge for, which ends the walk. With "she" and "hers", an
    // "r" after "she" falls back to "he" and moves on to "her".
    if (node == 0) return 0;
    node = fail_[node];
  }
}

}  // namespace tavro::qxscan
