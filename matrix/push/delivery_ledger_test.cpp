#include "matrix/push/delivery_ledger.hpp"

#include <gtest/gtest.h>

namespace matrix::push {
namespace {

using nlohmann::json;

const std::string room = "!r:example.org";

json event(const std::string& id) { return {{"type", "m.room.message"}, {"event_id", id}, {"content", {{"body", id}}}}; }

// Cached entries, oldest first: "~" stands for a gap.
std::vector<store::TimelineEntry> cached(const std::vector<std::string>& ids) {
  std::vector<store::TimelineEntry> out;
  std::int64_t position = 0;
  for (const std::string& id : ids) {
    store::TimelineEntry entry;
    entry.position = ++position;
    if (id == "~")
      entry.gap = "token";
    else
      entry.event = event(id);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> ids(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.at("event_id"));
  return out;
}

TEST(DeliveryLedger, AfterALagOwesWhatCameAfterTheLastEventLookedAt) {
  struct Case {
    const char* what;
    std::optional<std::optional<std::string>> start;  // nullopt: the room was never seen
    std::vector<std::string> taken;                   // events of responses handled before the lag
    std::vector<std::string> cache;
    std::vector<std::string> owed;
  } cases[] = {
      {"after the newest event at start", std::optional<std::string>("$a"), {}, {"$z", "$a", "$b", "$c"}, {"$b", "$c"}},
      {"after the last event a response brought", std::optional<std::string>("$a"), {"$b"}, {"$a", "$b", "$c"}, {"$c"}},
      {"a room that had no events at start owes all", std::optional<std::string>(), {}, {"$a", "$b"}, {"$a", "$b"}},
      {"more came than was read: all of them", std::optional<std::string>("$a"), {}, {"$x", "$y"}, {"$x", "$y"}},
      {"gaps of limited responses are passed over", std::optional<std::string>("$a"), {}, {"$a", "~", "$b"}, {"$b"}},
      {"a room first seen during the lag is history", std::nullopt, {}, {"$a", "$b"}, {}},
      {"a room first seen in a response is followed from it", std::nullopt, {"$a"}, {"$a", "$b"}, {"$b"}},
      {"nothing new", std::optional<std::string>("$b"), {}, {"$a", "$b"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeliveryLedger ledger;
    if (c.start) ledger.start_room(room, *c.start);
    std::vector<json> taken;
    for (const std::string& id : c.taken) taken.push_back(event(id));
    ledger.take_new(room, taken);
    EXPECT_EQ(ids(ledger.owed(room, cached(c.cache))), c.owed);
    // What was owed once is not owed again.
    EXPECT_TRUE(ledger.owed(room, cached(c.cache)).empty());
  }
}

TEST(DeliveryLedger, EventsCaughtUpFromTheCacheAreNotTakenAgainFromQueuedResponses) {
  DeliveryLedger ledger;
  ledger.start_room(room, "$a");
  // The cache already holds the events of two responses that were queued after the lag.
  EXPECT_EQ(ids(ledger.owed(room, cached({"$a", "$b", "$c", "$d"}))), (std::vector<std::string>{"$b", "$c", "$d"}));
  EXPECT_TRUE(ledger.take_new(room, {event("$c")}).empty());
  EXPECT_EQ(ids(ledger.take_new(room, {event("$d"), event("$e")})), std::vector<std::string>{"$e"});
  // The next lag starts after the newest event looked at.
  EXPECT_EQ(ids(ledger.owed(room, cached({"$c", "$d", "$e", "$f"}))), std::vector<std::string>{"$f"});
}

TEST(DeliveryLedger, RemembersABoundedNumberOfEvents) {
  DeliveryLedger ledger;
  std::vector<json> many;
  for (std::size_t i = 0; i <= DeliveryLedger::remembered_events; ++i) many.push_back(event("$" + std::to_string(i)));
  EXPECT_EQ(ledger.take_new(room, many).size(), many.size());
  // The oldest one is forgotten, the newest still known.
  EXPECT_EQ(ledger.take_new(room, {many.front()}).size(), 1u);
  EXPECT_TRUE(ledger.take_new(room, {many.back()}).empty());
}

}  // namespace
}  // namespace matrix::push
