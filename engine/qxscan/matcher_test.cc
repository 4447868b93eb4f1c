/*
 * Checks the automaton against a plain substring search, in both its table and sparse forms and
 * with the text cut into chunks of various sizes. Hits are compared as sets of pattern index and
 * end offset, because one search goes pattern by pattern and the other along the text. A last test
 * covers stopping early.
 */
#include "engine/qxscan/matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

namespace tavro::qxscan {
namespace {

using Hit = std::pair<int32_t, uint64_t>;  // pattern, end offset

std::set<Hit> Naive(const std::vector<std::string>& pats, const std::string& text) {
  std::set<Hit> out;
  for (size_t p = 0; p < pats.size(); ++p)
    for (size_t pos = text.find(pats[p]); pos != std::string::npos;
         pos = text.find(pats[p], pos + 1))
      out.emplace(static_cast<int32_t>(p), pos + pats[p].size());
  return out;
}

std::set<Hit> FeedAll(const Matcher& m, const std::string& text, size_t chunk) {
  std::set<Hit> out;
  Matcher::State st;
  for (size_t i = 0; i < text.size(); i += chunk) {
    const size_t n = std::min(chunk, text.size() - i);
    m.Feed(st, reinterpret_cast<const uint8_t*>(text.data() + i), n, [&](int32_t p, uint64_t end) {
      out.emplace(p, end);
      return true;
    });
  }
  EXPECT_EQ(st.offset, text.size());
  return out;
}

TEST(Matcher, OverlappingNestedAndRepeatedPatterns) {
  // "she" appears twice, so indices 1 and 5 must both be reported at the same offsets.
  const std::vector<std::string> pats = {"he", "she", "his", "hers", "e", "she"};
  for (size_t dense : {size_t{0}, Matcher::kDefaultDenseLimit}) {
    Matcher m(pats, dense);
    EXPECT_EQ(m.Dense(), dense != 0);
    const std::string text = "ushers and his sheep";
    EXPECT_EQ(FeedAll(m, text, text.size()), Naive(pats, text));
  }
}

TEST(Matcher, RandomTextsAgreeWithNaiveSearchForEveryChunkSize) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // A small alphabet makes many overlapping matches.
    auto word = [&](size_t len) {
      std::string s;
      // The zero and 0xff bytes show that neither ends a pattern nor becomes a negative table
      // index.
      for (size_t i = 0; i < len; ++i) s.push_back("ab\0\xff"[rng() % 4]);
      return s;
    };
    std::vector<std::string> pats;
    // Lengths run from 1 to 5, as patterns must not be empty.
    for (int i = 0; i < 6; ++i) pats.push_back(word(1 + rng() % 5));
    const std::string text = word(300);
    const auto want = Naive(pats, text);
    for (size_t dense : {size_t{0}, Matcher::kDefaultDenseLimit}) {
      Matcher m(pats, dense);
      for (size_t chunk : {1, 2, 3, 7, 64, 300}) EXPECT_EQ(FeedAll(m, text, chunk), want);
    }
  }
}

TEST(Matcher, StopsWhenTheCallbackSaysSo) {
  Matcher m({"ab"});
  Matcher::State st;
  const std::string text = "xxabyyabzz";
  int calls = 0;
  EXPECT_FALSE(m.Feed(st, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      [&](int32_t, uint64_t end) {
                        ++calls;
                        EXPECT_EQ(end, 4u);
                        return false;
                      }));
  EXPECT_EQ(calls, 1);
  // The offset stops just past the first "ab", not at the end of the ten bytes fed.
  EXPECT_EQ(st.offset, 4u);
}

}  // namespace
}  // namespace tavro::qxscan
