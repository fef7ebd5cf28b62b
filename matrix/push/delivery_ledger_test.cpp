#include "matrix/push/delivery_ledger.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace matrix::push {
namespace {

using nlohmann::json;

const std::string room = "!r:example.org";
const std::string other_room = "!o:example.org";
const std::string me = "@me:example.org";

// A message; its server time is the number in its id when it has one ("$5" at 5), else 1.
json event(const std::string& id) {
  std::uint64_t ts = 1;
  if (id.size() > 1 && std::isdigit(static_cast<unsigned char>(id[1]))) ts = std::stoull(id.substr(1));
  return {{"type", "m.room.message"}, {"event_id", id}, {"origin_server_ts", ts}, {"content", {{"body", id}}}};
}

// Cached entries, oldest first: "~" stands for a gap, "+N" for the user's own join at server time N.
std::vector<store::TimelineEntry> cached(const std::vector<std::string>& ids) {
  std::vector<store::TimelineEntry> out;
  std::int64_t position = 0;
  for (const std::string& id : ids) {
    store::TimelineEntry entry;
    entry.position = ++position;
    if (id == "~")
      entry.gap = "token";
    else if (id[0] == '+')
      entry.event = json{{"type", "m.room.member"},
                         {"state_key", me},
                         {"event_id", "$join" + id.substr(1)},
                         {"origin_server_ts", std::stoull(id.substr(1))},
                         {"content", {{"membership", "join"}}}};
    else
      entry.event = event(id);
    out.push_back(std::move(entry));
  }
  return out;
}

// What the ledger owes one room after a lag.
std::vector<json> owed_by(DeliveryLedger& ledger, const std::string& room_id, const std::vector<std::string>& entries) {
  auto owed = ledger.owed({{room_id, cached(entries)}});
  return owed.contains(room_id) ? owed.at(room_id) : std::vector<json>{};
}

std::vector<std::string> ids(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.at("event_id"));
  return out;
}

std::vector<std::string> ids(const std::vector<const json*>& events) {
  std::vector<std::string> out;
  for (const json* e : events) out.push_back(e->at("event_id"));
  return out;
}

TEST(DeliveryLedger, AfterALagOwesWhatCameAfterTheLastEventLookedAt) {
  struct Case {
    const char* what;
    std::optional<std::optional<std::string>> start;  // nullopt: the room was never seen
    std::vector<std::string> taken;                   // events of responses handled before the lag
    std::vector<std::string> cache;
    std::vector<std::string> owed;
    std::vector<std::string> before_lag = {};  // another room's events looked at before the lag
  } cases[] = {
      {"after the newest event at start", std::optional<std::string>("$a"), {}, {"$z", "$a", "$b", "$c"}, {"$b", "$c"}},
      {"after the last event a response brought", std::optional<std::string>("$a"), {"$b"}, {"$a", "$b", "$c"}, {"$c"}},
      {"a room that had no events at start owes all", std::optional<std::string>(), {}, {"$a", "$b"}, {"$a", "$b"}},
      {"more came than was read: all of them", std::optional<std::string>("$a"), {}, {"$x", "$y"}, {"$x", "$y"}},
      {"gaps of limited responses are passed over", std::optional<std::string>("$a"), {}, {"$a", "~", "$b"}, {"$b"}},
      {"a room first seen in a response is followed from it", std::nullopt, {"$a"}, {"$a", "$b"}, {"$b"}},
      // A room first seen during the lag: its history came with it.
      {"first seen during the lag: what came after the own join", std::nullopt, {}, {"$3", "+5", "$6", "$7"},
       {"$6", "$7"}, {"$4"}},
      {"first seen during the lag, joined before it: only what is not older than the lag", std::nullopt, {}, {"$3", "+5", "$6", "$9"},
       {"$9"}, {"$8"}},
      {"first seen during the lag, joined long before: nothing older than the lag", std::nullopt, {}, {"$2", "$6", "$7"},
       {"$6", "$7"}, {"$5"}},
      {"first seen during the lag, before anything was looked at: all history", std::nullopt, {}, {"+5", "$6"}, {}},
      {"nothing new", std::optional<std::string>("$b"), {}, {"$a", "$b"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeliveryLedger ledger(me);
    if (c.start) ledger.start_room(room, *c.start);
    std::vector<json> before_lag;
    for (const std::string& id : c.before_lag) before_lag.push_back(event(id));
    ledger.take_new(other_room, before_lag);
    std::vector<json> taken;
    for (const std::string& id : c.taken) taken.push_back(event(id));
    ledger.take_new(room, taken);
    EXPECT_EQ(ids(owed_by(ledger, room, c.cache)), c.owed);
    // What was owed once is not owed again.
    EXPECT_TRUE(owed_by(ledger, room, c.cache).empty());
  }
}

TEST(DeliveryLedger, EventsCaughtUpFromTheCacheAreNotTakenAgainFromQueuedResponses) {
  DeliveryLedger ledger(me);
  ledger.start_room(room, "$a");
  // The cache already holds the events of two responses that were queued after the lag.
  EXPECT_EQ(ids(owed_by(ledger, room, {"$a", "$b", "$c", "$d"})), (std::vector<std::string>{"$b", "$c", "$d"}));
  EXPECT_TRUE(ledger.take_new(room, {event("$c")}).empty());
  EXPECT_EQ(ids(ledger.take_new(room, {event("$d"), event("$e")})), std::vector<std::string>{"$e"});
  // The next lag starts after the newest event looked at.
  EXPECT_EQ(ids(owed_by(ledger, room, {"$c", "$d", "$e", "$f"})), std::vector<std::string>{"$f"});
}

TEST(DeliveryLedger, ARoomFirstSeenDuringTheLagIsJudgedByWhatWasLookedAtBeforeIt) {
  // "!a" sorts first, so its caught-up events (newer than anything in "!b") are looked at first.
  DeliveryLedger ledger(me);
  ledger.start_room("!a:example.org", "$8", 8);
  auto owed = ledger.owed({{"!a:example.org", cached({"$8", "$20"})}, {"!b:example.org", cached({"$3", "+11", "$12"})}});
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(ids(owed["!a:example.org"]), std::vector<std::string>{"$20"});
  EXPECT_EQ(ids(owed["!b:example.org"]), std::vector<std::string>{"$12"});
  // The new room is followed like the others from then on.
  EXPECT_TRUE(ledger.knows("!b:example.org"));
  EXPECT_EQ(ids(ledger.take_new("!b:example.org", {event("$12"), event("$13")})), std::vector<std::string>{"$13"});
}

TEST(DeliveryLedger, RemembersABoundedNumberOfEvents) {
  constexpr std::size_t kept = DeliveryLedger::remembered_events;
  // Just past the bound, and round it a few times.
  for (std::size_t count : {kept + 1, 3 * kept + 5}) {
    SCOPED_TRACE(count);
    DeliveryLedger ledger(me);
    std::vector<json> many;
    for (std::size_t i = 0; i < count; ++i) many.push_back(event("$" + std::to_string(i)));
    EXPECT_EQ(ledger.take_new(room, many).size(), many.size());
    // The newest `kept` are known, the one before them is forgotten.
    for (std::size_t i : {count - 1, count - kept / 2, count - kept})
      EXPECT_TRUE(ledger.take_new(room, {many[i]}).empty()) << i;
    EXPECT_EQ(ledger.take_new(room, {many[count - kept - 1]}).size(), 1u);
  }
}

}  // namespace
}  // namespace matrix::push
