/*
 * Checks which row shows a user's read receipt. A receipt may name an event that has no row, and
 * then it appears on the nearest visible event before it. The tests load messages first, pass
 * receipts to set_receipts and read the user ids back per row with readers().
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

// Needs an event that has a row and came from the server: event_item gives null when there is no
// row, and std::get throws for a local echo.
std::vector<std::string> readers(const Harness& h, const std::string& event_id) {
  std::vector<std::string> out;
  for (const auto& r : std::get<RemoteEvent>(h.event_item(event_id)->origin).read_receipts) out.push_back(r.user_id);
  return out;
}

TEST(ReducerReceipts, ShownOnTheNewestVisibleEventRead) {
  struct Case {
    const char* name;
    std::vector<ReceiptInput> receipts;
    std::map<std::string, std::vector<std::string>> expected;  // event id -> readers
  };
  const std::vector<Case> cases = {
      {"on a message", {{kBob, "$2", kT0, std::nullopt}}, {{"$2", {kBob}}}},
      {"on a hidden reaction moves back to the message before it",
       {{kBob, "$react", kT0, std::nullopt}}, {{"$2", {kBob}}}},
      {"on a hidden threaded reply moves back too", {{kCarol, "$t", kT0, "main"}}, {{"$3", {kCarol}}}},
      {"two users, in the order of their receipts",
       {{kCarol, "$1", kT0 + 2, std::nullopt}, {kBob, "$1", kT0 + 1, std::nullopt}}, {{"$1", {kBob, kCarol}}}},
      {"an event not loaded shows nothing", {{kBob, "$unknown", kT0, std::nullopt}}, {}},
      {"a receipt in a thread is not the main timeline's", {{kBob, "$2", kT0, "$1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The loaded order is $1, $2, $react, $3, $t. $react and $t have no rows in the live timeline,
    // so receipts on them fall back to $2 and $3.
    h.live({text("$1", kAlice, "one"), text("$2", kAlice, "two"), reaction("$react", kAlice, "$2", "👍"),
            text("$3", kAlice, "three"), threaded("$t", kAlice, "in thread", "$3")});
    h.check(h.reducer.set_receipts(c.receipts));
    for (auto id : {"$1", "$2", "$3"}) {
      // A row missing from expected must have no readers, so a receipt shown in a second place
      // fails the case too.
      auto it = c.expected.find(id);
      EXPECT_EQ(readers(h, id), it == c.expected.end() ? std::vector<std::string>{} : it->second) << id;
    }
  }
}

TEST(ReducerReceipts, OnlyMoveForward) {
  Harness h;
  h.live({text("$1", kAlice, "one"), text("$2", kAlice, "two")});
  h.check(h.reducer.set_receipts({{kBob, "$2", kT0, std::nullopt}}));
  // This receipt has the later time but names the earlier event. Position in the timeline decides,
  // so Bob stays on $2.
  h.check(h.reducer.set_receipts({{kBob, "$1", kT0 + 1, std::nullopt}}));
  EXPECT_EQ(readers(h, "$2"), std::vector<std::string>{kBob});
  EXPECT_TRUE(readers(h, "$1").empty());
  h.live({text("$3", kAlice, "three")});
  h.check(h.reducer.set_receipts({{kBob, "$3", kT0 + 2, std::nullopt}}));
  EXPECT_EQ(readers(h, "$3"), std::vector<std::string>{kBob});
  // Moving on to $3 must also take Bob off $2, as a user is shown on one row at a time.
  EXPECT_TRUE(readers(h, "$2").empty());
}

}  // namespace
}  // namespace matrix::timeline::testing
