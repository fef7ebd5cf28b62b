/*
 * Checks the rows that are not events: day dividers, the read marker and the start of the
 * timeline, and the ids of rows in general. The tests load messages at chosen times and compare
 * shape(), which names each row in order. Virtual rows depend on their neighbours, so the cases
 * look at what changes when older events, hidden events or a new read position come in.
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

constexpr Timestamp kDay = 86'400'000;
// kT0 lies in day 19675, so this is the start of day 19676, which is 1,700,006,400,000.
constexpr Timestamp kMidnight = (kT0 / kDay + 1) * kDay;  // the UTC midnight after kT0

TEST(ReducerVirtualItems, DayDividersByLocalDate) {
  Harness h;
  // The first two fall on day 19675 and the third on 19676, so a second divider is due before $3
  // although only 20 ms separate it from $2.
  h.live({text("$1", kAlice, "a", kMidnight - 1000), text("$2", kAlice, "b", kMidnight - 10),
          text("$3", kAlice, "c", kMidnight + 10)});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$1", "$2", "day", "$3"}));
  const auto& first = std::get<DayDivider>(std::get<VirtualItem>(h.reducer.items()[0]->kind));
  // A divider carries the time of the first event below it, not that of midnight.
  EXPECT_EQ(first.ts, kMidnight - 1000);
  // An older event of the same day moves no divider id, only its time.
  const auto divider_id = h.reducer.items()[0]->unique_id;
  h.older({text("$0", kAlice, "z", kMidnight - 5000)});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$0", "$1", "$2", "day", "$3"}));
  EXPECT_EQ(h.reducer.items()[0]->unique_id, divider_id);
}

TEST(ReducerVirtualItems, DayDividersFollowTheLocalDayFunction) {
  auto s = settings();
  // Two hours are added before dividing, so $1 at three hours before UTC midnight stays on the old
  // day, while $2 at half an hour before it becomes 01:30 of the next. Plain UTC days would give a
  // single divider.
  s.local_day = [](Timestamp ts) { return static_cast<std::int64_t>((ts + 2 * 3'600'000) / kDay); };  // UTC+2
  Harness h(s);
  h.live({text("$1", kAlice, "a", kMidnight - 3 * 3'600'000), text("$2", kAlice, "b", kMidnight - 1'800'000)});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$1", "day", "$2"}));
}

TEST(ReducerVirtualItems, ReadMarkerAfterTheFullyReadEvent) {
  struct Case {
    const char* name;
    std::string fully_read;
    std::vector<std::string> shape;
  };
  const std::vector<Case> cases = {
      {"in the middle", "$1", {"day", "$1", "marker", "$2", "$3"}},
      {"on the last event: no marker", "$3", {"day", "$1", "$2", "$3"}},
      {"on a hidden reaction: after the event before it", "$r", {"day", "$1", "$2", "marker", "$3"}},
      {"on an event not loaded: no marker", "$nope", {"day", "$1", "$2", "$3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // $r sits between $2 and $3 but has no row, so a read position on it puts the marker after $2.
    h.live({text("$1", kAlice, "a"), text("$2", kAlice, "b"), reaction("$r", kBob, "$2", "👍"), text("$3", kAlice, "c")});
    // With nothing after the read event there is nothing unread to separate, so no marker is shown
    // on $3.
    h.check(h.reducer.set_fully_read(c.fully_read));
    EXPECT_EQ(h.shape(), c.shape);
  }
}

TEST(ReducerVirtualItems, TimelineStartOnceTheCreationIsReached) {
  Harness h;
  h.live({text("$2", kAlice, "b")});
  h.older({text("$1", kAlice, "a")});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$1", "$2"}));
  EXPECT_FALSE(h.reducer.reached_start());
  // No start flag is passed; the m.room.create event itself tells the reducer that nothing older
  // exists.
  h.older({state("$create", "m.room.create", kAlice, "", {{"room_version", "10"}})});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"start", "day", "$create", "$1", "$2"}));

  Harness paged;
  // The other way to reach the start: the caller says so, with no creation event in the page.
  paged.older({text("$1", kAlice, "a")}, /*start=*/true);
  EXPECT_EQ(paged.shape(), (std::vector<std::string>{"start", "day", "$1"}));
}

TEST(ReducerVirtualItems, ItemIdsCarryThePrefixAndStayStable) {
  Harness h;
  h.live({text("$1", kAlice, "a"), text("$2", kAlice, "b")});
  std::vector<std::string> ids;
  for (const auto& item : h.reducer.items()) {
    EXPECT_TRUE(item->unique_id.starts_with("v:"));
    ids.push_back(item->unique_id);
  }
  // Both events change what existing rows show but add none, so the ids must be equal one by one,
  // the divider's included. A changed id would make a view treat the row as a new one.
  h.live({reaction("$r", kBob, "$1", "👍"), edit("$e", kAlice, "$2", "bb")});
  std::vector<std::string> after;
  for (const auto& item : h.reducer.items()) after.push_back(item->unique_id);
  EXPECT_EQ(after, ids);
}

}  // namespace
}  // namespace matrix::timeline::testing
