#include "matrix/sync/apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "matrix/core/json.hpp"
#include "matrix/sync/request.hpp"
#include "matrix/sync/room_cache.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace matrix;
using namespace matrix::sync;
using store::Membership;

namespace {

const std::string alice = "@alice:example.org";
const std::string plans = "!plans:example.org";

// The recorded responses beside this file, found from the source path when it is absolute, else
// by walking up from the working directory to the source tree.
fs::path testdata() {
  const fs::path here = fs::path(__FILE__).parent_path() / "testdata";
  if (here.is_absolute() && fs::is_directory(here)) return here;
  for (fs::path dir = fs::current_path();; dir = dir.parent_path()) {
    if (fs::is_directory(dir / "matrix" / "sync" / "testdata")) return dir / "matrix" / "sync" / "testdata";
    if (dir == dir.parent_path()) return here;
  }
}

json fixture(const char* name) {
  std::ifstream in(testdata() / name);
  if (!in) throw std::runtime_error(std::string("missing fixture ") + name);
  return json::parse(in);
}

class Stores {
 public:
  Stores() {
    std::string tmpl = (fs::temp_directory_path() / "velto-sync-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    state = std::make_unique<store::StateStore>(dir_ / store::StateStore::file_name, "pass");
    events = std::make_unique<store::EventCacheStore>(dir_ / store::EventCacheStore::file_name, "pass");
  }
  ~Stores() {
    state.reset();
    events.reset();
    fs::remove_all(dir_);
  }
  SyncChanges apply(const json& body) { return apply_sync_response(parse_sync_response(body), alice, *state, *events); }
  SyncChanges apply(const char* name) { return apply(fixture(name)); }

  std::unique_ptr<store::StateStore> state;
  std::unique_ptr<store::EventCacheStore> events;

 private:
  fs::path dir_;
};

std::vector<std::string> ids(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.value("event_id", ""));
  return out;
}

}  // namespace

TEST(ApplySync, JoinedRoomWritesRecordStateMembersAndTimeline) {
  Stores s;
  SyncChanges c = s.apply("joined_room.json");

  EXPECT_EQ(c.pos, "1");
  EXPECT_EQ(s.state->value(pos_key), "1");
  EXPECT_EQ(c.rooms, std::set<std::string>{plans});

  auto room = s.state->room(plans);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->membership, Membership::joined);
  EXPECT_EQ(room->name, "Weekend plans");
  EXPECT_TRUE(room->encrypted);
  EXPECT_FALSE(room->room_type);
  // Counted by the default push rules (the server's counts are not used): both messages of this
  // two-member room notify, neither mentions Alice.
  EXPECT_EQ(room->notification_count, 2u);
  EXPECT_EQ(room->highlight_count, 0u);
  EXPECT_EQ(room->joined_count, 2u);
  EXPECT_EQ(room->bump_stamp, 41u);
  ASSERT_EQ(room->heroes.size(), 1u);
  EXPECT_EQ(room->heroes[0].avatar_url, "mxc://example.org/bobface");

  // The topic changed twice in the timeline; the state ends at the last value.
  EXPECT_EQ((*s.state->state_event(plans, "m.room.topic", ""))["content"]["topic"], "Hiking on Saturday");
  EXPECT_EQ(s.state->state_events(plans, "m.room.member").size(), 2u);
  for (const char* type : {"m.room.create", "m.room.name", "m.room.avatar", "m.room.canonical_alias",
                           "m.room.join_rules", "m.room.power_levels", "m.room.history_visibility"})
    EXPECT_TRUE(s.state->state_event(plans, type, "")) << type;

  ASSERT_EQ(c.timeline.count(plans), 1u);
  EXPECT_EQ(ids(c.timeline[plans]), (std::vector<std::string>{"$topic1", "$msg1", "$topic2", "$msg2"}));
  EXPECT_EQ(c.initial_rooms, std::set<std::string>{plans});  // sent afresh: history, not news
  auto cached = s.events->latest(plans, 10);
  ASSERT_EQ(cached.size(), 5u);
  EXPECT_EQ(cached[0].gap, "t40-prev");  // limited: older events exist before these
  EXPECT_EQ((*cached[4].event)["event_id"], "$msg2");

  // The server repeats a room's first response (a restarted list): no new events, no second gap.
  c = s.apply("joined_room.json");
  EXPECT_TRUE(c.timeline.empty());
  EXPECT_EQ(s.events->latest(plans, 10).size(), 5u);
}

// A response the caller gives up hands its timelines over instead of copying them; what the
// changes hold must not depend on that, also when only part of a timeline is new.
TEST(ApplySync, TheNewTimelineEventsAreTheSameWhetherTheResponseIsKeptOrGivenUp) {
  auto message = [](const char* id) {
    return json{{"type", "m.room.message"}, {"event_id", id}, {"sender", "@bob:example.org"},
                {"origin_server_ts", 1700000000000}, {"content", {{"msgtype", "m.text"}, {"body", id}}}};
  };
  auto response = [&](const char* pos, std::initializer_list<const char*> events) {
    json timeline = json::array();
    for (const char* id : events) timeline.push_back(message(id));
    return parse_sync_response({{"pos", pos}, {"rooms", {{plans, {{"timeline", std::move(timeline)}}}}}});
  };
  for (const bool give_up : {false, true}) {
    SCOPED_TRACE(give_up ? "given up" : "kept");
    Stores s;
    auto cache = RoomCache::load(*s.state);
    auto apply = [&](SyncResponse r) {
      return give_up ? apply_sync_response(std::move(r), alice, *cache, *s.state, *s.events)
                     : apply_sync_response(r, alice, *cache, *s.state, *s.events);
    };
    SyncChanges c = apply(response("1", {"$a", "$b"}));
    EXPECT_EQ(ids(c.timeline[plans]), (std::vector<std::string>{"$a", "$b"}));
    EXPECT_EQ(c.timeline[plans][1], message("$b"));  // whole events, not moved-from husks
    c = apply(response("2", {"$b", "$c", "$b", "$d"}));  // overlaps the cache and repeats itself
    EXPECT_EQ(ids(c.timeline[plans]), (std::vector<std::string>{"$c", "$d"}));
    EXPECT_EQ(c.timeline[plans][0], message("$c"));
    EXPECT_EQ(s.state->room(plans)->unread_messages, 4u);  // $a to $d, each counted once
    c = apply(response("3", {"$c", "$d"}));
    EXPECT_TRUE(c.timeline.empty());
  }
}

TEST(ApplySync, InviteKeepsStrippedStateUntilJoined) {
  Stores s;
  SyncChanges c = s.apply("invite.json");
  const std::string party = "!party:example.org";
  EXPECT_TRUE(c.rooms.count(party));
  EXPECT_TRUE(c.timeline.empty());
  auto room = s.state->room(party);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->membership, Membership::invited);
  EXPECT_EQ(room->name, "Party");
  EXPECT_EQ(room->room_type, "m.space");
  EXPECT_TRUE(room->encrypted);
  EXPECT_EQ(s.state->stripped_state(party).size(), 6u);
  EXPECT_TRUE(s.state->state_events(party).empty());  // stripped state is not room state

  // The user accepts: the room comes back with full state and no invite state.
  s.apply(json{{"pos", "3"},
               {"rooms",
                {{party,
                  {{"required_state",
                    {{{"type", "m.room.member"}, {"state_key", alice}, {"sender", alice}, {"event_id", "$j"},
                      {"content", {{"membership", "join"}}}}}},
                   {"timeline", json::array()}}}}}});
  room = s.state->room(party);
  EXPECT_EQ(room->membership, Membership::joined);
  EXPECT_EQ(room->room_type, "m.space");  // kept from before
  EXPECT_TRUE(s.state->stripped_state(party).empty());
  EXPECT_TRUE(s.state->state_event(party, "m.room.member", alice));
}

// The cache the apply step keeps is what the store holds: a restart that loads it from the store
// sees exactly what the running client saw, and the reasons name what changed.
TEST(ApplySync, TheRoomCacheMatchesTheStoreAndReasonsNameWhatChanged) {
  Stores s;
  auto cache = RoomCache::empty();
  auto apply = [&](const json& body) {
    return apply_sync_response(parse_sync_response(body), alice, *cache, *s.state, *s.events);
  };
  SyncChanges c = apply(fixture("joined_room.json"));
  EXPECT_EQ(c.room_changes.at(plans), RoomChanges::all());  // a room new to the client

  auto room = cache->room(plans);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->topic, "Hiking on Saturday");
  EXPECT_EQ(room->canonical_alias, "#plans:example.org");
  EXPECT_EQ(room->avatar, "mxc://example.org/mountain");
  ASSERT_TRUE(room->latest_event);
  EXPECT_EQ(room->latest_event->event_id, "$msg2");
  EXPECT_EQ(room->latest_event->sender_name, "Bob");
  EXPECT_EQ(room->recency, 1700000010000u);
  EXPECT_EQ(room->unread_messages, 2u);  // $msg1 and $msg2, both from Bob

  c = apply(fixture("ephemeral_and_account_data.json"));
  using R = RoomChange;
  const RoomChanges reasons = c.room_changes.at(plans);
  for (R r : {R::latest_event, R::recency, R::counts, R::tags}) EXPECT_TRUE(reasons.has(r)) << static_cast<int>(r);
  for (R r : {R::name, R::avatar, R::membership, R::encryption, R::topic, R::spaces, R::call})
    EXPECT_FALSE(reasons.has(r)) << static_cast<int>(r);
  room = cache->room(plans);
  EXPECT_EQ(room->tags, std::vector<std::string>{"m.favourite"});
  EXPECT_EQ(room->unread_messages, 0u);  // the own message (and receipt) read the room
  EXPECT_EQ(room->latest_event->sender, alice);
  EXPECT_TRUE(cache->account_data("m.direct"));

  // The same response again changes nothing, so no room is reported.
  c = apply(fixture("ephemeral_and_account_data.json"));
  EXPECT_TRUE(c.room_changes.empty());

  c = apply(fixture("limited_timeline.json"));
  EXPECT_TRUE(c.room_changes.at(plans).has(R::name));
  EXPECT_TRUE(c.room_changes.at(plans).has(R::membership));

  // Account data of a room the list never sent is kept, but makes no room.
  c = apply(json{{"pos", "9"},
                 {"extensions", {{"account_data", {{"rooms", {{"!elsewhere:example.org", {{{"type", "m.tag"}, {"content", {{"tags", json::object()}}}}}}}}}}}}});
  EXPECT_FALSE(cache->room("!elsewhere:example.org"));
  EXPECT_FALSE(s.state->room("!elsewhere:example.org"));
  EXPECT_TRUE(s.state->account_data("!elsewhere:example.org", "m.tag"));
  EXPECT_TRUE(c.room_changes.empty());

  auto reloaded = RoomCache::load(*s.state);
  EXPECT_EQ(reloaded->rooms(), cache->rooms());
  EXPECT_EQ(reloaded->account_data("m.push_rules"), cache->account_data("m.push_rules"));
}

TEST(ApplySync, RoomRecordFollowsEditsRedactionsSpacesCallsAndDirectChats) {
  Stores s;
  auto cache = RoomCache::empty();
  auto apply = [&](const json& body) {
    return apply_sync_response(parse_sync_response(body), alice, *cache, *s.state, *s.events);
  };
  apply(fixture("joined_room.json"));
  auto event = [](const char* id, const char* type, json content, std::uint64_t ts, const char* sender = "@bob:example.org") {
    return json{{"type", type}, {"sender", sender}, {"event_id", id}, {"origin_server_ts", ts}, {"content", std::move(content)}};
  };
  auto state = [](const char* type, const std::string& key, json content) {
    return json{{"type", type}, {"state_key", key}, {"sender", "@bob:example.org"}, {"event_id", "$s" + key + type},
                {"origin_server_ts", 1}, {"content", std::move(content)}};
  };
  auto respond = [&](std::string pos, json timeline, json required = json::array(), json global = json::array()) {
    return apply(json{{"pos", pos},
                      {"rooms", {{plans, {{"timeline", std::move(timeline)}, {"required_state", std::move(required)}}}}},
                      {"extensions", {{"account_data", {{"global", std::move(global)}}}}}});
  };

  // An edit of the latest message changes its preview; a reaction does not.
  auto c = respond("2", {event("$edit", "m.room.message",
                               {{"body", "* Who is in?"}, {"msgtype", "m.text"},
                                {"m.new_content", {{"msgtype", "m.text"}, {"body", "Who is in?"}}},
                                {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$msg2"}}}},
                               1700000011000),
                         event("$react", "m.reaction",
                               {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$msg2"}, {"key", "👍"}}}},
                               1700000012000)});
  auto room = cache->room(plans);
  EXPECT_EQ(room->latest_event->event_id, "$msg2");
  EXPECT_EQ(room->latest_event->event()["content"]["body"], "Who is in?");
  EXPECT_TRUE(c.room_changes.at(plans).has(RoomChange::latest_event));

  // Redacting it keeps it as the latest event, marked redacted.
  // A braced list of one json is a copy of it under clang, not a list: name the list.
  respond("3", json::array({json{{"type", "m.room.redaction"}, {"sender", "@bob:example.org"}, {"event_id", "$red"},
                                 {"origin_server_ts", 1700000013000}, {"redacts", "$msg2"}, {"content", json::object()}}}));
  room = cache->room(plans);
  EXPECT_TRUE(room->latest_event->event()["unsigned"].contains("redacted_because"));

  // Links to spaces, a call, and the account's direct chats.
  c = respond("4", json::array(),
              {state("m.space.parent", "!space:example.org", {{"via", {"example.org"}}}),
               state("m.space.parent", "!novia:example.org", json::object()),
               state("org.matrix.msc3401.call.member", "_@bob:example.org_DEV",
                     {{"application", "m.call"}, {"call_id", ""}})},
              {{{"type", "m.direct"}, {"content", {{"@bob:example.org", {plans}}}}}});
  room = cache->room(plans);
  ASSERT_EQ(room->parents.size(), 1u);
  EXPECT_EQ(room->parents[0].room_id, "!space:example.org");
  EXPECT_EQ(room->call_members.size(), 1u);
  EXPECT_TRUE(room->direct);
  for (RoomChange r : {RoomChange::spaces, RoomChange::call, RoomChange::tags})
    EXPECT_TRUE(c.room_changes.at(plans).has(r)) << static_cast<int>(r);

  // Leaving the call and the space; m.direct without the room.
  respond("5", json::array(),
          {state("m.space.parent", "!space:example.org", json::object()),
           state("org.matrix.msc3401.call.member", "_@bob:example.org_DEV", json::object())},
          {{{"type", "m.direct"}, {"content", json::object()}}});
  room = cache->room(plans);
  EXPECT_TRUE(room->parents.empty());
  EXPECT_TRUE(room->call_members.empty());
  EXPECT_FALSE(room->direct);
}

TEST(ApplySync, HandsOverToDeviceAndEncryptionData) {
  Stores s;
  SyncChanges c = s.apply("e2ee_to_device.json");
  ASSERT_EQ(c.to_device.size(), 2u);  // the entry that is not an event is dropped
  EXPECT_EQ(c.to_device[1]["type"], "m.key.verification.request");
  EXPECT_EQ(c.device_lists.changed, (std::vector<std::string>{"@bob:example.org", "@carol:example.org"}));
  EXPECT_EQ(c.device_lists.left, (std::vector<std::string>{"@dave:example.org"}));
  ASSERT_TRUE(c.one_time_key_counts);
  EXPECT_EQ(c.one_time_key_counts->at("signed_curve25519"), 12u);
  ASSERT_TRUE(c.unused_fallback_key_types);
  EXPECT_EQ(*c.unused_fallback_key_types, std::vector<std::string>{"signed_curve25519"});
  EXPECT_EQ(s.state->value(to_device_since_key), "td-7");
  EXPECT_EQ(s.state->value(pos_key), "3");

  // A later response without the extension keeps the to-device position and reports no counts.
  c = s.apply(json{{"pos", "4"}});
  EXPECT_EQ(s.state->value(to_device_since_key), "td-7");
  EXPECT_FALSE(c.one_time_key_counts);
  EXPECT_TRUE(c.to_device.empty());
}

TEST(ApplySync, AccountDataReceiptsTypingAndCounts) {
  Stores s;
  s.apply("joined_room.json");
  SyncChanges c = s.apply("ephemeral_and_account_data.json");

  EXPECT_EQ(c.account_data, (std::vector<std::string>{"m.direct", "m.push_rules"}));
  EXPECT_EQ((*s.state->account_data("", "m.direct"))["@bob:example.org"][0], "!dm:example.org");
  EXPECT_EQ((*s.state->account_data(plans, "m.tag"))["tags"].count("m.favourite"), 1u);
  EXPECT_EQ((*s.state->account_data(plans, "m.fully_read"))["event_id"], "$msg2");

  EXPECT_TRUE(c.receipts.count(plans));
  auto receipts = s.state->receipts(plans);
  ASSERT_EQ(receipts.size(), 2u);
  for (const auto& r : receipts) {
    EXPECT_EQ(r.event_id, "$msg3");
    if (r.receipt_type == "m.read.private") {
      EXPECT_EQ(r.user_id, alice);
      EXPECT_EQ(r.thread_id, "main");
    } else {
      EXPECT_EQ(r.user_id, "@bob:example.org");
      EXPECT_EQ(r.ts, 1700000301000u);
      EXPECT_FALSE(r.thread_id);
    }
  }

  EXPECT_TRUE(c.typing.count(plans));
  EXPECT_EQ(s.state->typing(plans), std::vector<std::string>{"@bob:example.org"});
  auto room = s.state->room(plans);
  EXPECT_EQ(room->notification_count, 0u);
  EXPECT_EQ(room->name, "Weekend plans");  // absent fields leave the record as it was
  EXPECT_EQ(room->bump_stamp, 41u);
  EXPECT_EQ(ids(c.timeline[plans]), std::vector<std::string>{"$msg3"});

  // The same response again (a retried request) changes no typing and adds no events.
  c = s.apply("ephemeral_and_account_data.json");
  EXPECT_TRUE(c.typing.empty());
  EXPECT_TRUE(c.timeline.empty());
  EXPECT_EQ(s.events->latest(plans, 100).size(), 6u);  // gap + 4 + $msg3
}

// The counts a room row shows are counted here by the account's push rules, since the own read
// receipt or own message, whatever counts the server sends (some send none, some always 0).
TEST(ApplySync, UnreadCountsFollowThePushRulesAndTheOwnReadPosition) {
  const std::string dm = "!dm:example.org";
  const std::string bob = "@bob:example.org";
  int n = 0;
  auto message = [&](const std::string& sender, const std::string& body) {
    return json{{"type", "m.room.message"}, {"sender", sender}, {"event_id", "$e" + std::to_string(++n)},
                {"origin_server_ts", 1700000000000 + n}, {"content", {{"msgtype", "m.text"}, {"body", body}}}};
  };
  auto own_member = json{{"type", "m.room.member"}, {"state_key", alice}, {"sender", alice}, {"event_id", "$me"},
                         {"content", {{"membership", "join"}, {"displayname", "Alice Liddell"}}}};
  auto room = [&](json timeline, json extra = json::object()) {
    json r{{"timeline", std::move(timeline)}, {"notification_count", 0}, {"highlight_count", 0}};
    r.update(extra);
    return json{{dm, std::move(r)}};
  };
  auto receipt = [&](const std::string& event_id) {
    return json{{"receipts", {{"rooms", {{dm, {{"type", "m.receipt"},
                                                {"content", {{event_id, {{"m.read", {{alice, {{"ts", 1}}}}}}}}}}}}}}}};
  };
  struct Step {
    const char* what;
    json body;
    std::uint64_t messages, notifications, mentions;
  };
  Stores s;
  const json e1 = message(bob, "hi"), e2 = message(bob, "are you there, Alice Liddell?"), e3 = message(bob, "x");
  const json mine = message(alice, "yes");
  const json e5 = message(bob, "good"), e6 = message(bob, "then");
  std::vector<Step> steps = {
      {"a new two-member room: every message notifies, the display name highlights",
       json{{"pos", "1"},
            {"rooms", room(json::array({e1, e2}),
                           {{"initial", true}, {"joined_count", 2}, {"required_state", json::array({own_member})}})}},
       2, 2, 1},
      {"more messages add to the counts", json{{"pos", "2"}, {"rooms", room(json::array({e3}))}}, 3, 3, 1},
      {"the own read receipt on the newest event reads everything",
       json{{"pos", "3"}, {"rooms", room(json::array())}, {"extensions", receipt(e3["event_id"])}}, 0, 0, 0},
      {"an own message reads what came before it",
       json{{"pos", "4"}, {"rooms", room(json::array({e5, mine, e6}))}}, 1, 1, 0},
      {"messages after the own one add to the count",
       json{{"pos", "5"}, {"rooms", room(json::array({message(bob, "a"), message(bob, "b")}))}}, 3, 3, 0},
  };
  json mute_rule{{"rule_id", dm},
                 {"default", false},
                 {"enabled", true},
                 {"conditions", json::array({{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", dm}}})},
                 {"actions", json::array()}};
  json push_rules{{"type", "m.push_rules"}, {"content", {{"global", {{"override", json::array({mute_rule})}}}}}};
  json muted{{"pos", "6"}, {"rooms", room(json::array({message(bob, "c")}))}};
  muted["extensions"]["account_data"]["global"] = json::array({push_rules});
  steps.push_back({"muting the room by an override rule stops notifications, not unread messages", muted, 4, 3, 0});
  for (const Step& step : steps) {
    s.apply(step.body);
    auto r = s.state->room(dm);
    ASSERT_TRUE(r) << step.what;
    EXPECT_EQ(r->unread_messages, step.messages) << step.what;
    EXPECT_EQ(r->notification_count, step.notifications) << step.what;
    EXPECT_EQ(r->highlight_count, step.mentions) << step.what;
  }
  // A receipt naming an event in the middle of one response's timeline.
  const json f1 = message(bob, "1"), f2 = message(bob, "2"), f3 = message(bob, "3");
  json body{{"pos", "7"}, {"rooms", room(json::array({f1, f2, f3}))}, {"extensions", receipt(f1["event_id"])}};
  s.apply(body);
  EXPECT_EQ(s.state->room(dm)->unread_messages, 2u);
}

TEST(ApplySync, LimitedTimelineLeavesAGapAndOwnLeaveEndsMembership) {
  Stores s;
  s.apply("joined_room.json");
  SyncChanges c = s.apply("limited_timeline.json");
  EXPECT_EQ(ids(c.timeline[plans]), (std::vector<std::string>{"$msg90", "$name2", "$aliceleave"}));
  EXPECT_TRUE(c.initial_rooms.empty());
  auto cached = s.events->latest(plans, 4);
  ASSERT_EQ(cached.size(), 4u);
  EXPECT_EQ(cached[0].gap, "t90-prev");
  EXPECT_EQ((*cached[1].event)["event_id"], "$msg90");
  auto room = s.state->room(plans);
  EXPECT_EQ(room->membership, Membership::left);
  EXPECT_EQ(room->name, "Trip photos");
  EXPECT_EQ(room->bump_stamp, 95u);
  EXPECT_EQ((*s.state->state_event(plans, "m.room.name", ""))["content"]["name"], "Trip photos");
}

// An event whose content holds `levels` arrays nested inside each other, as JSON text.
std::string nested_event(const std::string& event_id, std::size_t levels) {
  return R"({"type":"m.room.message","event_id":")" + event_id +
         R"(","sender":"@mallory:example.org","origin_server_ts":1,"content":{"body":"x","deep":)" +
         std::string(levels, '[') + std::string(levels, ']') + "}}";
}

TEST(ApplySync, DeeplyNestedEventsAreDroppedAndSyncGoesOn) {
  Stores s;
  // As it comes from the network: text through the same parse every answer takes.
  const std::string text =
      R"({"pos":"2","rooms":{")" + plans + R"(":{"initial":true,"timeline":[)" +
      nested_event("$before", 1) + "," + nested_event("$hostile", 100'000) + "," +
      nested_event("$beyond_events", max_event_depth) + "," + nested_event("$deep_but_fine", max_event_depth - 3) + "," +
      nested_event("$after", 1) + R"(]}},"extensions":{"account_data":{"rooms":{")" + plans + R"(":[)" +
      R"({"type":"m.tag","content":{"tags":{"u.deep":)" + std::string(100'000, '[') + std::string(100'000, ']') +
      R"(}}}]}},"receipts":{"rooms":{")" + plans + R"(":{"type":"m.receipt","content":)" +
      std::string(100'000, '[') + std::string(100'000, ']') + "}}}}}";
  json body = core::parse_json_object(text, "the sync answer");
  EXPECT_LE(core::json_depth(body, 1'000), core::max_network_json_depth);

  SyncChanges c = s.apply(body);
  EXPECT_EQ(ids(c.timeline[plans]), (std::vector<std::string>{"$before", "$deep_but_fine", "$after"}));
  EXPECT_EQ(s.state->value(pos_key), "2");  // the position moves on: the next start does not meet it again
  EXPECT_TRUE(s.events->event(plans, "$after"));
  EXPECT_FALSE(s.events->event(plans, "$hostile"));
  EXPECT_FALSE(s.state->account_data(plans, "m.tag"));
  EXPECT_TRUE(s.state->receipts(plans).empty());
}

TEST(ApplySync, RefusesMalformedResponsesAndWritesNothing) {
  Stores s;
  s.apply("joined_room.json");
  const json bad[] = {
      json::array(),
      json{{"rooms", json::object()}},
      json{{"pos", 7}},
      json{{"pos", "9"}, {"rooms", json::array()}},
      json{{"pos", "9"}, {"rooms", {{plans, {{"timeline", json::object()}}}}}},
      json{{"pos", "9"}, {"rooms", {{plans, {{"notification_count", -1}}}}}},
      json{{"pos", "9"}, {"rooms", {{plans, {{"name", 5}}}}}},
      json{{"pos", "9"}, {"extensions", {{"to_device", json::array()}}}},
      json{{"pos", "9"}, {"extensions", {{"account_data", {{"rooms", {{plans, json::object()}}}}}}}},
  };
  for (const json& body : bad) {
    EXPECT_THROW(s.apply(body), MalformedResponse) << body.dump();
  }
  EXPECT_EQ(s.state->value(pos_key), "1");
  EXPECT_EQ(s.state->room(plans)->notification_count, 2u);
}
