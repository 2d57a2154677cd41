#include "pkg/watcher/index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavrel::watcher::detail {
namespace {

Meta M(int64_t size) { return Meta{.MtimeSec = size * 10, .Size = size}; }

std::vector<std::pair<std::string, int64_t>> Contents(const Index& idx) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [k, m] : idx) out.emplace_back(k, m.Size);
  return out;
}

std::vector<std::pair<std::string, int64_t>> Contents(const std::map<std::string, Meta>& model) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [k, m] : model) out.emplace_back(k, m.Size);
  return out;
}

// Paths of a small tree, with the neighbours byte order sets apart from a
// folder's children ("a-b" between "a" and "a/x").
const std::vector<std::string> kPaths = {"",    "a",   "a-b", "a/x", "a/x/1", "a/y", "a0",  "b",
                                         "b/c", "b/d", "bb",  "c",   "c/é",   "d",   "zz/z"};

// Every operation, at random, on the index and on an ordered map: the two
// always hold the same, in the same order, and answer each look-up alike,
// with a Compact at random points between.
TEST(IndexTest, BehavesAsAnOrderedMapWhateverTheOrderOfChanges) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    Index idx;
    std::map<std::string, Meta> model;
    auto pick = [&] { return kPaths[rng() % kPaths.size()]; };
    for (int step = 0; step < 120; ++step) {
      const std::string k = pick();
      const int64_t v = static_cast<int64_t>(rng() % 1000);
      switch (rng() % 8) {
        case 0:
        case 1: {
          auto [it, added] = idx.try_emplace(k, M(v));
          auto [mit, madded] = model.try_emplace(k, M(v));
          ASSERT_EQ(added, madded) << seed << " " << k;
          ASSERT_EQ(it->first, k);
          ASSERT_EQ(it->second.Size, mit->second.Size);
          break;
        }
        case 2:
          idx.insert_or_assign(k, M(v));
          model.insert_or_assign(k, M(v));
          break;
        case 3: ASSERT_EQ(idx.erase(k), model.erase(k)) << seed << " " << k; break;
        case 4: {
          // The entry after an erased one is the map's.
          auto it = idx.find(k);
          auto mit = model.find(k);
          ASSERT_EQ(it == idx.end(), mit == model.end()) << seed << " " << k;
          if (it == idx.end()) break;
          it = idx.erase(it);
          mit = model.erase(mit);
          ASSERT_EQ(it == idx.end(), mit == model.end());
          if (it != idx.end()) {
            ASSERT_EQ(it->first, mit->first);
          }
          break;
        }
        case 5: {
          auto it = idx.lower_bound(k);
          auto mit = model.lower_bound(k);
          ASSERT_EQ(it == idx.end(), mit == model.end()) << seed << " " << k;
          if (it != idx.end()) {
            ASSERT_EQ(it->first, mit->first);
          }
          // Walking on from there meets the rest in order.
          std::vector<std::string> a, b;
          for (; it != idx.end(); ++it) a.emplace_back(it->first);
          for (; mit != model.end(); ++mit) b.push_back(mit->first);
          ASSERT_EQ(a, b) << seed;
          break;
        }
        case 6: idx.Compact(); break;
        case 7:
          idx[k].Size += 1;
          model[k].Size += 1;
          break;
      }
      ASSERT_EQ(idx.size(), model.size()) << seed;
      ASSERT_EQ(Contents(idx), Contents(model)) << seed << " step " << step;
      for (const std::string& p : kPaths) ASSERT_EQ(idx.contains(p), model.contains(p)) << seed << " " << p;
    }
  }
}

// A walk's place in the index: the hint finds the next entry without a
// search, and a hint that no longer holds the path (removed, folded away,
// out of range, or on an entry of the side map) still finds it or nothing.
TEST(IndexTest, AHintFindsWhatASearchFinds) {
  Index idx;
  for (const char* k : {"a", "a/x", "a/y", "b"}) idx.try_emplace(k, M(1));
  idx.try_emplace("a-b", M(2));  // out of order: the side map
  size_t hint = 0;
  std::vector<int64_t> met;
  for (const char* k : {"a", "a/x", "a/y", "a-b", "b", "c"}) {
    const Meta* m = idx.Lookup(k, hint);
    met.push_back(m == nullptr ? -1 : m->Size);
    EXPECT_EQ(m, idx.contains(k) ? &idx.find(k)->second : nullptr) << k;
  }
  EXPECT_EQ(met, (std::vector<int64_t>{1, 1, 1, 2, 1, -1}));
  hint = 1;
  idx.erase("a/x");
  EXPECT_EQ(idx.Lookup("a/x", hint), nullptr);
  EXPECT_EQ(idx.Lookup("a/y", hint), &idx.find("a/y")->second);
  idx.Compact();
  for (size_t h : {size_t{0}, size_t{2}, size_t{99}}) {
    hint = h;
    ASSERT_NE(idx.Lookup("a-b", hint), nullptr) << h;
    EXPECT_EQ(idx.Lookup("a-b", hint)->Size, 2) << h;
    hint = h;
    EXPECT_EQ(idx.Lookup("a/x", hint), nullptr) << h;
  }
}

// An iterator on an entry of the side map, with the array's entries next
// to it removed: it walks on to what is left and ends at the end.
TEST(IndexTest, AnIteratorOutlivesTheRemovalOfOtherEntries) {
  Index idx;
  for (const char* k : {"a", "a/x", "a/y", "b"}) idx.try_emplace(k, M(1));
  idx.try_emplace("a-b", M(2));  // out of order: the side map, between "a" and "a/x"
  auto it = idx.find("a-b");
  idx.erase("a/x");
  idx.erase("a");
  std::vector<std::string> rest;
  for (; it != idx.end(); ++it) rest.emplace_back(it->first);
  EXPECT_EQ(rest, (std::vector<std::string>{"a-b", "a/y", "b"}));
  auto last = idx.find("a-b");
  idx.erase("a/y");
  idx.erase("b");
  EXPECT_EQ(++last, idx.end());
}

TEST(IndexTest, CopiesAndMovesKeepTheEntries) {
  Index idx;
  for (const char* k : {"b", "a", "c"}) idx.try_emplace(k, M(static_cast<int64_t>(k[0])));
  idx.erase("c");
  const Index copy = idx;
  Index moved = std::move(idx);
  EXPECT_TRUE(idx.empty());  // NOLINT(bugprone-use-after-move): a moved-from index is empty
  EXPECT_EQ(Contents(copy), Contents(moved));
  EXPECT_EQ(Contents(moved), (std::vector<std::pair<std::string, int64_t>>{{"a", 'a'}, {"b", 'b'}}));
  EXPECT_EQ(moved.EraseIf([](const auto& e) { return e.first == "a"; }), 1u);
  EXPECT_EQ(Contents(moved), (std::vector<std::pair<std::string, int64_t>>{{"b", 'b'}}));
}

}  // namespace
}  // namespace tavrel::watcher::detail
