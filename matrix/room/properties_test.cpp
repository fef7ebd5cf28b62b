/*
 * Checks the state container and the property readers built on it. The first test covers how
 * events are keyed, replaced and refused. The second reads the same properties from two rooms: one
 * where the fields are filled in, and one where the events are mostly present but their fields are
 * empty, missing or of the wrong type.
 */
#include "matrix/room/properties.hpp"

#include <gtest/gtest.h>

#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

TEST(RoomState, LaterEventsReplaceEarlierOnesOfTheSameKey) {
  RoomState state({state_event("m.room.topic", "", {{"topic", "old"}}), state_event("m.room.topic", "", {{"topic", "new"}}),
                   member_event("@a:x", "join"), member_event("@b:x", "join")});
  // Four events go in, but both topics share type and state key, so the later one takes the place
  // of the first.
  EXPECT_EQ(state.size(), 3u);
  EXPECT_EQ(topic(state), "new");
  EXPECT_FALSE(state.put(json{{"type", "m.room.message"}, {"content", json::object()}}));  // no state key
  EXPECT_EQ(state.size(), 3u);
  // The two members differ in state key and so stand side by side under one type.
  EXPECT_EQ(state.events_of_type("m.room.member").size(), 2u);
  EXPECT_EQ(state.content("m.room.member", "@nobody:x"), nullptr);
  // An event with unusable content is still stored: event finds it, while content gives null.
  state.put(json{{"type", "m.room.name"}, {"state_key", ""}, {"content", "not an object"}});
  EXPECT_NE(state.event("m.room.name"), nullptr);
  EXPECT_EQ(state.content("m.room.name"), nullptr);
}

TEST(RoomProperties, ReadFromTheirEvents) {
  const RoomState full({
      state_event("m.room.create", "", {{"type", "m.space"}, {"predecessor", {{"room_id", "!old:x"}, {"event_id", "$t"}}}}),
      state_event("m.room.avatar", "", {{"url", "mxc://x/abc"}}),
      state_event("m.room.topic", "", {{"topic", ""}}),
      state_event("m.room.canonical_alias", "", {{"alias", "#main:x"}, {"alt_aliases", {"#one:x", 5, "bad", "#two:x"}}}),
      state_event("m.room.join_rules", "", {{"join_rule", "public"}}),
      state_event("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}),
      state_event("m.room.tombstone", "", {{"replacement_room", "!new:x"}, {"body", "moved"}}),
  });
  EXPECT_EQ(avatar_url(full), "mxc://x/abc");
  EXPECT_EQ(topic(full), "");  // an empty topic stays empty, not absent
  EXPECT_EQ(canonical_alias(full), "#main:x");
  // The 5 is no text and "bad" does not parse as an alias; the other two keep their order.
  EXPECT_EQ(alt_aliases(full), (std::vector<std::string>{"#one:x", "#two:x"}));
  EXPECT_EQ(is_public(full), true);
  EXPECT_TRUE(is_encrypted(full));
  EXPECT_TRUE(is_space(full));
  // ASSERT ends the test here if the value is absent, before the lines below dereference it.
  ASSERT_TRUE(tombstone(full));
  EXPECT_EQ(tombstone(full)->replacement_room, "!new:x");
  EXPECT_EQ(tombstone(full)->body, "moved");
  ASSERT_TRUE(predecessor(full));
  EXPECT_EQ(predecessor(full)->room_id, "!old:x");
  EXPECT_EQ(predecessor(full)->event_id, "$t");

  // The predecessor is a text instead of an object, and there is no canonical alias event at all.
  const RoomState sparse({
      state_event("m.room.create", "", {{"predecessor", "!old:x"}}),
      state_event("m.room.avatar", "", {{"url", ""}}),
      state_event("m.room.topic", "", json::object()),
      state_event("m.room.join_rules", "", {{"join_rule", "invite"}}),
      state_event("m.room.encryption", "", json::object()),  // no algorithm: not encrypted
      state_event("m.room.tombstone", "", {{"replacement_room", ""}}),
  });
  EXPECT_EQ(avatar_url(sparse), std::nullopt);
  EXPECT_EQ(topic(sparse), std::nullopt);
  EXPECT_EQ(canonical_alias(sparse), std::nullopt);
  EXPECT_TRUE(alt_aliases(sparse).empty());
  // "invite" is a known rule that is not public, hence false; the empty room at the end has no
  // rule and gives nullopt.
  EXPECT_EQ(is_public(sparse), false);
  EXPECT_FALSE(is_encrypted(sparse));
  EXPECT_FALSE(is_space(sparse));
  EXPECT_EQ(tombstone(sparse), std::nullopt);
  EXPECT_EQ(predecessor(sparse), std::nullopt);
  EXPECT_EQ(is_public(RoomState{}), std::nullopt);
}

}  // namespace
}  // namespace matrix::room
