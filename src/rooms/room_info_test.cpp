/*
 * Checks the room details record against rooms built in memory, with no engine or network behind
 * them. Each test starts from a Fixture, changes its state, push rules or m.direct, and calls
 * details(), which gathers the sources anew, so a change made between two calls shows in the
 * second. The tests cover key order, fallbacks, rights by power level, the permalink and the
 * direct chat fields.
 */
#include "src/rooms/room_info.hpp"

#include <gtest/gtest.h>

#include "matrix/room/test_events.hpp"

namespace velto {
namespace {

using nlohmann::json;
using matrix::room::test::member_event;
using matrix::room::test::state_event;

// group_room writes this id out again in its member list; the two must stay equal, or the
// signed-in user is no member of that room.
const std::string me = "@me:example.org";
const std::string room_id = "!r:example.org";

// Owns what RoomDetailsSources only points at. The pointers are taken inside details(), so a
// fixture can be copied and the copy changed without touching the first.
struct Fixture {
  matrix::store::RoomInfo info;
  matrix::room::RoomState state;
  matrix::push::Ruleset rules = matrix::push::server_default_ruleset(me);
  std::optional<json> m_direct;
  bool levels_readable = true;

  // Dumping and parsing again gives a plain json, which sorts its keys. Key order can't be seen
  // through this method, so the order test calls room_details_json itself.
  json details() {
    RoomDetailsSources s;
    s.own_user_id = me;
    s.info = &info;
    s.state = &state;
    s.push_rules = &rules;
    if (levels_readable) s.levels = matrix::room::power_levels(state);
    s.m_direct = m_direct ? &*m_direct : nullptr;
    return json::parse(room_details_json(s).dump());
  }
};

// Three joined members, the signed-in one at own_level. The topic event is there but its text is
// empty, which is not the same as having no topic.
Fixture group_room(std::int64_t own_level) {
  Fixture f;
  f.info.room_id = room_id;
  for (const char* user : {"@me:example.org", "@a:example.org", "@b:example.org"}) f.state.put(member_event(user, "join"));
  f.state.put(state_event("m.room.power_levels", "",
                          {{"users", {{me, own_level}}}, {"redact", 50}, {"events", {{"m.room.redaction", 100}}}}));
  f.state.put(state_event("m.room.topic", "", {{"topic", ""}}));
  return f;
}

const char* const flags[] = {"canInvite", "canEdit", "canKick", "canBan", "canPin", "canRedactOthers"};

TEST(RoomDetails, KeysComeInTheirOrderWithTheFallbacksOfAnUnnamedRoom) {
  Fixture f = group_room(50);
  // Filled by position, so this line depends on the order in which RoomDetailsSources declares its
  // fields.
  RoomDetailsSources s{me, &f.info, &f.state, &f.rules, matrix::room::power_levels(f.state), false, nullptr};
  const nlohmann::ordered_json record = room_details_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "topic", "avatar", "alias", "permalink", "encrypted", "isDm",
                                            "isPublic", "isFavourite", "isLowPriority", "notificationMode",
                                            "defaultMode", "joinedMembers", "canInvite", "canEdit", "canKick",
                                            "canBan", "canPin", "canRedactOthers", "ownPower", "dmUser"}));
  // Nothing a name could be made from: "" rather than the id; an empty topic stays "".
  Fixture unnamed;
  // This room has no state events at all, so its topic is null, while group_room's is "".
  unnamed.info.room_id = room_id;
  json d = unnamed.details();
  EXPECT_EQ(d["name"], "");
  EXPECT_EQ(group_room(0).details()["topic"], "");
  EXPECT_TRUE(d["topic"].is_null());
  EXPECT_EQ(d["notificationMode"], "default");
}

TEST(RoomDetails, PowerLevelFlags) {
  // Level 50 where redaction events need 100: no redacting others, though "redact" is 50.
  json d = group_room(50).details();
  // The event names neither "kick" nor "state_default", so Matrix's default of 50 applies to both
  // and a level of 50 just reaches it.
  EXPECT_EQ(d["ownPower"], 50);
  EXPECT_EQ(d["canRedactOthers"], false);
  EXPECT_EQ(d["canKick"], true);
  EXPECT_EQ(d["canEdit"], true);

  // A privileged creator passes every check, whatever the levels say.
  Fixture creator = group_room(10);
  // From room version 12 on, additional creators rank above all power levels. The own power reads
  // 1000 while each action asks for 2000, so the flags can't come from comparing those two
  // numbers.
  creator.state.put(state_event("m.room.create", "", {{"room_version", "12"}, {"additional_creators", {me}}}));
  creator.state.put(state_event("m.room.power_levels", "", {{"invite", 2000}, {"kick", 2000}, {"ban", 2000},
                                                           {"state_default", 2000}, {"redact", 2000}}));
  d = creator.details();
  EXPECT_EQ(d["ownPower"], 1000);
  for (const char* flag : flags) EXPECT_EQ(d[flag], true) << flag;

  // Power levels that cannot be read: no rights at all, and the rest of the record is filled.
  Fixture unreadable = group_room(100);
  // A level of 100 would grant these rights if it were read, so the zeros below come from the
  // missing levels alone.
  unreadable.levels_readable = false;
  d = unreadable.details();
  EXPECT_EQ(d["ownPower"], 0);
  for (const char* flag : flags) EXPECT_EQ(d[flag], false) << flag;
  EXPECT_EQ(d["joinedMembers"], 3);
}

TEST(RoomDetails, PermalinkPrefersTheAliasesThenTheRoomIdWithServers) {
  Fixture f = group_room(0);
  // The id is percent-encoded, "!" as %21 and ":" as %3A. All three members share one server,
  // hence a single via.
  EXPECT_EQ(f.details()["permalink"], "https://matrix.to/#/%21r%3Aexample.org?via=example.org");
  f.state.put(state_event("m.room.canonical_alias", "", {{"alt_aliases", {"#one:example.org", "#two:example.org"}}}));
  // With no main alias the link takes #two, the last alternative, while "alias" stays null because
  // it shows the main one only.
  EXPECT_EQ(f.details()["permalink"], "https://matrix.to/#/%23two%3Aexample.org");
  EXPECT_TRUE(f.details()["alias"].is_null());
  f.state.put(state_event("m.room.canonical_alias", "", {{"alias", "#main:example.org"}}));
  EXPECT_EQ(f.details()["permalink"], "https://matrix.to/#/%23main%3Aexample.org");
  EXPECT_EQ(f.details()["alias"], "#main:example.org");
}

TEST(RoomDetails, DirectChatUserAndTheDefaultModeOfOneToOneRooms) {
  // The account notifies one-to-one rooms but not group rooms.
  auto rules_with_quiet_groups = [] {
    // With the actions of the group message rule emptied, only the separate one-to-one rule still
    // notifies for plain messages. The default mode then tells which kind the room was taken for:
    // "mentions" for three members, "all" for one.
    auto rules = matrix::push::server_default_ruleset(me);
    for (auto& r : rules.underride)
      if (r.rule_id == ".m.rule.message") r.actions = json::array();
    return rules;
  };
  Fixture group = group_room(0);
  group.rules = rules_with_quiet_groups();
  group.m_direct = json{{"@a:example.org", {room_id}}};
  json d = group.details();
  EXPECT_EQ(d["defaultMode"], "mentions");
  EXPECT_EQ(d["isDm"], false);
  EXPECT_TRUE(d["dmUser"].is_null());  // m.direct lists it, but the room is no direct chat

  Fixture alone;
  alone.info.room_id = room_id;
  alone.state.put(member_event(me, "join"));
  alone.rules = rules_with_quiet_groups();
  EXPECT_EQ(alone.details()["defaultMode"], "all");  // one member counts as one-to-one

  Fixture dm = alone;
  dm.info.direct = true;
  dm.m_direct = json{{"@a:example.org", {room_id}}};
  EXPECT_EQ(dm.details()["dmUser"], "@a:example.org");
  dm.m_direct = json::object();  // a direct chat without a target
  EXPECT_TRUE(dm.details()["dmUser"].is_null());
}

}  // namespace
}  // namespace velto
