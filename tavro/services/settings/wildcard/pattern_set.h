// Many exclusion patterns compiled once and matched together.
//
//   PatternSet set({"/users/*/library", "/tmp/?.log"});
//   set.Matches("/users/bob/library/caches/x");  // true
//
// Matches(name) is true when wildcard::Match(p, name) holds for some pattern
// p of the set. The patterns become one automaton over code points; its
// states are made the first time a name needs them and kept, so a name costs
// one table step per code point whatever the number and length of the
// patterns. Making a state costs the number of pattern positions still alive
// in it; the kept states are bounded (kMaxStates, kMaxPositions) and dropped
// all at once when a bound is reached, which only makes later names build
// them again. Safe for concurrent Matches: the filter runs on every scan
// thread, and a name that finds its states built takes a shared lock once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro::services::wildcard {

class PatternSet {
 public:
  static constexpr size_t kMaxStates = 4096;
  static constexpr size_t kMaxPositions = size_t{1} << 22;

  explicit PatternSet(const std::vector<std::string>& patterns);
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  bool Matches(std::string_view name) const;
  bool Empty() const { return starts_.empty() && !match_empty_; }
  // States made since the set was built, and how often they were dropped.
  size_t StatesMade() const;
  size_t Flushes() const;

 private:
  struct State;
  struct Cache;
  using Positions = std::vector<uint32_t>;

  // Adds position p and what an empty run of "*" lets through, once per
  // step (mark[p] == gen once added); `all` once a trailing "*" is reached.
  void Close(uint32_t p, Positions* out, std::vector<uint32_t>& mark, uint32_t gen, bool* all) const;
  void NextGen(Cache& c) const;
  int32_t Intern(Cache& c, Positions positions, bool all) const;
  void Reset(Cache& c) const;
  int32_t Step(Cache& c, int32_t from, char32_t r) const;
  static int32_t Lookup(const Cache& c, int32_t from, char32_t r);
  // The walk of `runes` from the start: 1 matched, 0 not; with `build`
  // false it gives up (-1) at the first transition not made yet.
  int Walk(Cache& c, const std::vector<char32_t>& runes, bool build) const;

  std::vector<char32_t> prog_;   // code points and the operations below
  std::vector<uint32_t> starts_;  // first position of each pattern
  bool match_empty_ = false;      // the empty pattern: the empty name only
  mutable std::shared_mutex mu_;
  std::unique_ptr<Cache> cache_;  // guarded by mu_ (shared: read only)
};

}  // namespace tavro::services::wildcard
