#include "tavro/services/settings/wildcard/pattern_set.h"

#include <algorithm>
#include <mutex>

#include "base/unicode.h"

namespace tavro::services::wildcard {
namespace {

// Invalid bytes become values past the Unicode range, one per byte, as the
// single-pattern matcher reads them; the operations lie beyond those.
constexpr char32_t kInvalidBase = 0x110000;
constexpr char32_t kStar = 0x200000;  // a run inside one path element
constexpr char32_t kAny = 0x200001;   // "?": one code point but "/"
constexpr char32_t kEnd = 0x200002;   // the pattern used up
constexpr char32_t kTail = 0x200003;  // the last "*": whatever is left

void Runes(std::string_view s, std::vector<char32_t>* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    char32_t r = 0;
    const size_t n = base::DecodeUtf8(s, i, &r);
    if (n == 0) {
      out->push_back(kInvalidBase + static_cast<uint8_t>(s[i]));
      ++i;
    } else {
      out->push_back(r);
      i += n;
    }
  }
}

}  // namespace

struct PatternSet::State {
  Positions positions;
  bool all = false;   // a trailing "*" was reached: every name matches
  bool end = false;   // some pattern is used up here
  std::array<int32_t, 128> ascii;
  std::unordered_map<char32_t, int32_t> other;
  State() { ascii.fill(-1); }
};

struct PatternSet::Cache {
  std::vector<State> states;  // states[0] is the start
  std::unordered_map<std::string, int32_t> index;
  size_t positions = 0;
  size_t made = 0;
  size_t flushes = 0;
  // Which positions one step has added: mark[p] == gen.
  std::vector<uint32_t> mark;
  uint32_t gen = 0;
};

PatternSet::PatternSet(const std::vector<std::string>& patterns) : cache_(std::make_unique<Cache>()) {
  std::vector<char32_t> runes;
  for (const std::string& p : patterns) {
    if (p.empty()) {
      match_empty_ = true;
      continue;
    }
    Runes(p, &runes);
    starts_.push_back(static_cast<uint32_t>(prog_.size()));
    for (size_t i = 0; i < runes.size(); ++i) {
      const char32_t c = runes[i];
      if (c == U'*') {
        prog_.push_back(i + 1 == runes.size() ? kTail : kStar);
      } else if (c == U'?') {
        prog_.push_back(kAny);
      } else {
        prog_.push_back(c);
      }
    }
    if (prog_.back() != kTail) prog_.push_back(kEnd);
  }
  Reset(*cache_);
}

PatternSet::~PatternSet() = default;

void PatternSet::Close(uint32_t p, Positions* out, std::vector<uint32_t>& mark, uint32_t gen, bool* all) const {
  for (;;) {
    if (mark[p] == gen) return;
    mark[p] = gen;
    const char32_t op = prog_[p];
    if (op == kTail) {
      *all = true;
      return;
    }
    out->push_back(p);
    if (op != kStar) return;
    ++p;  // the empty run
  }
}

void PatternSet::NextGen(Cache& c) const {
  if (c.mark.size() != prog_.size()) c.mark.assign(prog_.size(), 0);
  if (++c.gen == 0) {
    std::fill(c.mark.begin(), c.mark.end(), 0);
    c.gen = 1;
  }
}

int32_t PatternSet::Intern(Cache& c, Positions positions, bool all) const {
  // Steps add positions in order already (each pattern's positions follow
  // one another, and a step only moves forward); the check is cheap.
  if (!std::is_sorted(positions.begin(), positions.end())) std::sort(positions.begin(), positions.end());
  if (all) positions.clear();  // every name matches: nothing else counts
  std::string key(reinterpret_cast<const char*>(positions.data()), positions.size() * sizeof(uint32_t));
  key.push_back(all ? 'a' : '-');
  if (auto it = c.index.find(key); it != c.index.end()) return it->second;
  State s;
  s.all = all;
  for (uint32_t p : positions) s.end = s.end || prog_[p] == kEnd;
  c.positions += positions.size();
  s.positions = std::move(positions);
  const auto id = static_cast<int32_t>(c.states.size());
  c.states.push_back(std::move(s));
  c.index.emplace(std::move(key), id);
  ++c.made;
  return id;
}

void PatternSet::Reset(Cache& c) const {
  if (!c.states.empty()) ++c.flushes;
  c.states.clear();
  c.index.clear();
  c.positions = 0;
  if (prog_.empty()) {
    (void)Intern(c, {}, false);
    return;
  }
  NextGen(c);
  Positions start;
  bool all = false;
  for (uint32_t p : starts_) Close(p, &start, c.mark, c.gen, &all);
  (void)Intern(c, std::move(start), all);
}

int32_t PatternSet::Lookup(const Cache& c, int32_t from, char32_t r) {
  const State& s = c.states[static_cast<size_t>(from)];
  if (r < 128) return s.ascii[r];
  auto it = s.other.find(r);
  return it == s.other.end() ? -1 : it->second;
}

int32_t PatternSet::Step(Cache& c, int32_t from, char32_t r) const {
  NextGen(c);
  Positions next;
  bool all = false;
  for (uint32_t p : c.states[static_cast<size_t>(from)].positions) {
    const char32_t op = prog_[p];
    if (op == kStar) {
      if (r != U'/') Close(p, &next, c.mark, c.gen, &all);
    } else if (op == kAny) {
      if (r != U'/') Close(p + 1, &next, c.mark, c.gen, &all);
    } else if (op != kEnd && op == r) {
      Close(p + 1, &next, c.mark, c.gen, &all);
    }
  }
  if (c.states.size() >= kMaxStates || c.positions + next.size() > kMaxPositions) {
    // Too much kept: start afresh. The new state is made all the same; only
    // the transition into it is not kept, as the state it leaves is gone.
    Reset(c);
    return Intern(c, std::move(next), all);
  }
  const int32_t to = Intern(c, std::move(next), all);
  State& s = c.states[static_cast<size_t>(from)];
  if (r < 128) {
    s.ascii[r] = to;
  } else {
    s.other.emplace(r, to);
  }
  return to;
}

int PatternSet::Walk(Cache& c, const std::vector<char32_t>& runes, bool build) const {
  int32_t s = 0;
  for (char32_t r : runes) {
    const State& st = c.states[static_cast<size_t>(s)];
    if (st.all) return 1;
    // A pattern used up matches everything beneath what it named.
    if (st.end && r == U'/') return 1;
    if (st.positions.empty()) return 0;
    int32_t t = Lookup(c, s, r);
    if (t < 0) {
      if (!build) return -1;
      t = Step(c, s, r);
    }
    s = t;
  }
  const State& st = c.states[static_cast<size_t>(s)];
  return st.all || st.end ? 1 : 0;
}

bool PatternSet::Matches(std::string_view name) const {
  if (name.empty() && match_empty_) return true;
  if (prog_.empty()) return false;
  thread_local std::vector<char32_t> runes;
  Runes(name, &runes);
  {
    std::shared_lock lock(mu_);
    const int r = Walk(*cache_, runes, false);
    if (r >= 0) return r == 1;
  }
  std::unique_lock lock(mu_);
  return Walk(*cache_, runes, true) == 1;
}

size_t PatternSet::StatesMade() const {
  std::shared_lock lock(mu_);
  return cache_->made;
}

size_t PatternSet::Flushes() const {
  std::shared_lock lock(mu_);
  return cache_->flushes;
}

}  // namespace tavro::services::wildcard
