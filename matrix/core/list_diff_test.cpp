/*
 * Tests the list diff by replay: a batch computed from two lists is applied to the first and must
 * yield the second. Fixed tables cover the meaning of each change and the main shapes of a diff,
 * one test pins down how small a batch must be, and random edits look for combinations the tables
 * miss. The values pair a key with a version, so a test can change a value without changing its
 * identity.
 */
#include "matrix/core/list_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using matrix::apply_changes;
using matrix::ListBatch;
namespace lc = matrix::list_change;
using List = std::vector<std::string>;

TEST(ListDiff, EachChangeKindHasItsMeaning) {
  struct Case {
    const char* name;
    List before;
    ListBatch<std::string> batch;
    List after;
  };
  // In the last case {a} grows to {a, b}, loses index 0 to leave {b}, and then gets c in front, so
  // each index counts from the list as the earlier changes left it.
  const std::vector<Case> cases = {
      {"append", {"a"}, {lc::Append<std::string>{{"b", "c"}}}, {"a", "b", "c"}},
      {"clear", {"a", "b"}, {lc::Clear{}}, {}},
      {"push front", {"a"}, {lc::PushFront<std::string>{"z"}}, {"z", "a"}},
      {"push back", {"a"}, {lc::PushBack<std::string>{"z"}}, {"a", "z"}},
      {"pop front", {"a", "b"}, {lc::PopFront{}}, {"b"}},
      {"pop back", {"a", "b"}, {lc::PopBack{}}, {"a"}},
      {"insert in the middle", {"a", "c"}, {lc::Insert<std::string>{1, "b"}}, {"a", "b", "c"}},
      {"insert at the length appends", {"a"}, {lc::Insert<std::string>{1, "b"}}, {"a", "b"}},
      {"set", {"a", "b"}, {lc::Set<std::string>{1, "B"}}, {"a", "B"}},
      {"remove", {"a", "b", "c"}, {lc::Remove{1}}, {"a", "c"}},
      {"truncate", {"a", "b", "c"}, {lc::Truncate{1}}, {"a"}},
      {"truncate at the length changes nothing", {"a", "b"}, {lc::Truncate{2}}, {"a", "b"}},
      {"truncate beyond the length changes nothing", {"a", "b"}, {lc::Truncate{5}}, {"a", "b"}},
      {"reset", {"a", "b"}, {lc::Reset<std::string>{{"x"}}}, {"x"}},
      {"a batch in order", {"a"}, {lc::PushBack<std::string>{"b"}, lc::Remove{0}, lc::PushFront<std::string>{"c"}},
       {"c", "b"}},
  };
  for (const auto& c : cases) {
    auto list = c.before;
    apply_changes(list, c.batch);
    EXPECT_EQ(list, c.after) << c.name;
  }
}

// Values are "key:version"; the key identifies, the version tells a changed value.
std::string key_of(const std::string& v) { return v.substr(0, v.find(':')); }
// Key appears in no parameter type of diff_lists, so it must be named here. Whole strings are
// compared, so "b:0" and "b:1" share a key but differ, which gives a set if b stays in place.
ListBatch<std::string> diff(const List& a, const List& b) {
  return matrix::diff_lists<std::string, std::string>(a, b, key_of, [](const auto& x, const auto& y) { return x == y; });
}

TEST(ListDiff, DiffReplayedOntoTheOldListGivesTheNewOne) {
  // In the last case a, b and d now sit at 3, 1 and 0, which only falls, so a single value can
  // stay: d. The batch removes 2, 1 and 0, sets index 0 to "d:1", then inserts b, e and a at 1, 2
  // and 3.
  const std::vector<std::pair<List, List>> cases = {
      {{}, {}},
      {{}, {"a:0", "b:0"}},
      {{"a:0", "b:0"}, {}},
      {{"a:0", "b:0"}, {"a:0", "b:1"}},
      {{"b:0", "c:0"}, {"a:0", "b:0", "c:0"}},
      {{"a:0", "b:0", "c:0"}, {"c:0", "a:0", "b:0"}},
      {{"a:0", "b:0"}, {"x:0", "y:0"}},
      {{"a:0", "b:0", "c:0", "d:0"}, {"d:1", "b:0", "e:0", "a:0"}},
  };
  for (const auto& [before, after] : cases) {
    auto list = before;
    apply_changes(list, diff(before, after));
    EXPECT_EQ(list, after);
  }
}

TEST(ListDiff, UnchangedValuesCostNoChangeAndNewOnesOnlyInserts) {
  EXPECT_TRUE(diff({"a:0", "b:0"}, {"a:0", "b:0"}).empty());
  // b and c keep their relative order, so the insert at 0 shifts them without any change of their
  // own.
  auto batch = diff({"b:0", "c:0"}, {"a:0", "b:0", "c:0"});
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<lc::Insert<std::string>>(batch[0]));
  EXPECT_EQ(std::get<lc::Insert<std::string>>(batch[0]).index, 0u);
}

TEST(ListDiff, RandomEditsReplayExactly) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    List before, after;
    int n = static_cast<int>(rng() % 12);
    // Starting keys run from 0 to at most 10, while inserted ones start at 100 and differ by edit
    // number: round 2, edit 3 gives 123. Keys therefore stay unique, which the diff relies on to
    // match values.
    for (int i = 0; i < n; ++i) before.push_back(std::to_string(i) + ":0");
    after = before;
    int edits = static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: after.insert(after.begin() + static_cast<long>(rng() % (after.size() + 1)),
                             std::to_string(100 + round * 10 + e) + ":0"); break;
        case 1: if (!after.empty()) after.erase(after.begin() + static_cast<long>(rng() % after.size())); break;
        // The key stays and the version changes, so the diff must send a set, or a remove and an
        // insert if the value also moved.
        case 2: if (!after.empty()) { auto& v = after[rng() % after.size()]; v = key_of(v) + ":9"; } break;
        default:
          // Swaps reorder surviving values, which forces the diff to choose which of them stay in
          // place.
          if (after.size() > 1) std::swap(after[rng() % after.size()], after[rng() % after.size()]);
      }
    }
    auto list = before;
    apply_changes(list, diff(before, after));
    ASSERT_EQ(list, after) << "round " << round;
  }
}

}  // namespace
