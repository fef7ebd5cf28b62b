/*
 * Checks the list changes from both ends: hand-written batches are applied to small lists and
 * compared with the expected result, and batches computed by diff are replayed onto the list they
 * started from. The replay tests rest on one property, that the old list plus the batch equals the
 * new list. A random run chains many such steps, each starting from the previous result, and also
 * records which values a batch delivers, since a changed record that is not delivered would leave
 * a mirror stale.
 */
#include "matrix/core/list_change.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

namespace matrix::list {
namespace {

using Strings = std::vector<std::string>;
using StringBatch = Batch<std::string>;

TEST(ListChange, EveryKindIncludingPositionsOutsideTheList) {
  struct Case {
    const char* name;
    Strings before;
    StringBatch batch;
    Strings after;
  };
  // The last case shows why order matters: {a, b} becomes {b} after the remove, {b, c} after the
  // insert at 1, and the set at 0 then hits b, giving {B, c}. Read against the original list, that
  // set would have replaced a.
  const std::vector<Case> cases = {
      {"append keeps order", {"a"}, {Append<std::string>{{"b", "c"}}}, {"a", "b", "c"}},
      {"clear", {"a", "b"}, {Clear{}}, {}},
      {"push front", {"a"}, {PushFront<std::string>{"z"}}, {"z", "a"}},
      {"push back", {"a"}, {PushBack<std::string>{"z"}}, {"a", "z"}},
      {"pop front", {"a", "b"}, {PopFront{}}, {"b"}},
      {"pop back", {"a", "b"}, {PopBack{}}, {"a"}},
      {"pops on an empty list do nothing", {}, {PopFront{}, PopBack{}}, {}},
      {"insert in the middle", {"a", "c"}, {Insert<std::string>{1, "b"}}, {"a", "b", "c"}},
      {"insert at the length appends", {"a"}, {Insert<std::string>{1, "b"}}, {"a", "b"}},
      {"insert past the end appends", {"a"}, {Insert<std::string>{7, "b"}}, {"a", "b"}},
      {"set replaces", {"a", "b"}, {Set<std::string>{1, "x"}}, {"a", "x"}},
      {"set at or past the end does nothing", {"a"}, {Set<std::string>{1, "x"}, Set<std::string>{5, "y"}}, {"a"}},
      {"remove", {"a", "b", "c"}, {Remove{1}}, {"a", "c"}},
      {"remove past the end does nothing", {"a"}, {Remove{1}}, {"a"}},
      {"truncate", {"a", "b", "c"}, {Truncate{1}}, {"a"}},
      {"truncate to a greater length does nothing", {"a"}, {Truncate{3}}, {"a"}},
      {"reset replaces everything", {"a", "b"}, {Reset<std::string>{{"x"}}}, {"x"}},
      {"positions refer to the list after earlier changes",
       {"a", "b"},
       {Remove{0}, Insert<std::string>{1, "c"}, Set<std::string>{0, "B"}},
       {"B", "c"}},
  };
  for (const Case& c : cases) {
    Strings list = c.before;
    apply_changes(list, c.batch);
    EXPECT_EQ(list, c.after) << c.name;
  }
}

// The list holds lengths while the batch holds strings, so `make` does the conversion. With one
// element, the set at 3 is out of range and skipped before `make` runs; only "abc" is converted,
// to 3.
TEST(ListChange, MakeIsCalledOnlyForValuesThatEnterTheList) {
  std::vector<std::size_t> lengths{1};
  int made = 0;
  Batch<std::string> batch{Set<std::string>{3, "ignored"}, PushBack<std::string>{"abc"}};
  apply_changes(lengths, batch, [&](const std::string& s) {
    ++made;
    return s.size();
  });
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(made, 1);
}

// The target type cannot be deduced from the arguments, so both types are named. Remove carries no
// value and is the same type in both batches, so it passes through unchanged.
TEST(ListChange, MapBatchKeepsKindsAndPositions) {
  StringBatch batch{Insert<std::string>{2, "abc"}, Remove{1}, Reset<std::string>{{"a", "bb"}}};
  auto mapped = map_batch<std::string, std::size_t>(batch, [](const std::string& s) { return s.size(); });
  ASSERT_EQ(mapped.size(), 3u);
  EXPECT_EQ(std::get<Insert<std::size_t>>(mapped[0]).index, 2u);
  EXPECT_EQ(std::get<Insert<std::size_t>>(mapped[0]).value, 3u);
  EXPECT_EQ(std::get<Remove>(mapped[1]).index, 1u);
  EXPECT_EQ(std::get<Reset<std::size_t>>(mapped[2]).values, (std::vector<std::size_t>{1, 2}));
}

TEST(ListChange, DiffOfOneRoomRisingToTheTopIsOneRemoveAndOneInsert) {
  Strings before{"a", "b", "c", "d"};
  Strings after{"d", "a", "b", "c"};
  // The old keys a, b, c, d now sit at 1, 2, 3, 0. The longest increasing run is a, b, c, so only
  // d moves: removed at 3, then inserted at 0.
  auto batch = diff(before, after, [](const std::string&) { return false; });
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(std::get<Remove>(batch[0]).index, 3u);
  EXPECT_EQ(std::get<Insert<std::string>>(batch[1]).index, 0u);
  EXPECT_TRUE(diff(after, after, [](const std::string&) { return false; }).empty());
  // Equal lists give no moves, so the predicate alone decides: b sits at index 2 of {d, a, b, c}.
  auto set_only = diff(after, after, [](const std::string& k) { return k == "b"; });
  ASSERT_EQ(set_only.size(), 1u);
  EXPECT_EQ(std::get<Set<std::string>>(set_only[0]).index, 2u);
}

// The property every stream must have: applying each emitted batch to the previous snapshot gives
// the next snapshot; and every changed key that stays listed is brought again (set or insert).
TEST(ListChange, DiffAppliedToTheOldListGivesTheNewOneOverRandomHistories) {
  // A fixed seed repeats the same histories on each run with the same standard library, so a
  // reported history and step can be reproduced.
  std::mt19937 rng(20261217);
  for (int history = 0; history < 200; ++history) {
    Strings snapshot;
    int next = 0;
    for (int step = 0; step < 30; ++step) {
      Strings after = snapshot;
      std::shuffle(after.begin(), after.end(), rng);
      // Sorts only a random share of the front, which mixes ordered runs with scattered keys. With
      // 10 keys and a draw of 37, the 3 smallest come first in order and the rest follow in no set
      // order.
      std::partial_sort(after.begin(), after.begin() + static_cast<long>(after.size() * (rng() % 100) / 100), after.end());
      if (!after.empty() && rng() % 3 == 0) after.erase(after.begin() + static_cast<long>(rng() % after.size()));
      // `next` grows through the whole history, so a key is not reused and the lists stay free of
      // duplicates, as diff requires. The `+ 1` below allows inserting at the end and avoids a
      // modulo by zero on an empty list.
      for (unsigned n = rng() % 3; n > 0; --n)
        after.insert(after.begin() + static_cast<long>(rng() % (after.size() + 1)), "k" + std::to_string(next++));
      // Emptying the list now and then exercises the clear, and the step after it starts from an
      // empty list again.
      if (rng() % 20 == 0) after.clear();
      std::set<std::string> changed;
      for (const auto& k : after)
        if (rng() % 4 == 0) changed.insert(k);

      auto batch = diff(snapshot, after, [&](const std::string& k) { return changed.count(k) > 0; });
      Strings applied = snapshot;
      apply_changes(applied, batch);
      ASSERT_EQ(applied, after) << "history " << history << " step " << step;

      // Replays the batch with a `make` that notes each value it is given, which covers sets,
      // inserts, appends and resets alike.
      std::set<std::string> brought;
      Strings probe = snapshot;
      apply_changes(probe, batch, [&](const std::string& k) {
        brought.insert(k);
        return k;
      });
      for (const auto& k : changed) {
        // Keys new in this step are left out: the list comparison above already proves that they
        // arrived.
        if (std::find(snapshot.begin(), snapshot.end(), k) != snapshot.end()) {
          EXPECT_TRUE(brought.count(k)) << k << " changed but was not brought again";
        }
      }
      snapshot = std::move(after);
    }
  }
}

}  // namespace
}  // namespace matrix::list
