/*
 * Feeds hand-built JSON straight to the readers of direct chats, room tags and unread marks, with
 * no client or server involved. Malformed parts must be ignored without losing usable entries
 * beside them. Where two sources can answer, the tests fix how they combine.
 */
#include <gtest/gtest.h>

#include "matrix/room/direct.hpp"
#include "matrix/room/tags.hpp"
#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

TEST(DirectChats, TargetsRoomsAndInvites) {
  // The 5 must be skipped while "!other:x" stays, and a bare string is no room list even though it
  // equals the room asked for. An e-mail address as key still counts as a target.
  const json m_direct = {{"@bob:x", {"!dm:x", "!old:x"}},
                         {"alice@example.org", {"!dm:x"}},
                         {"@carol:x", {"!other:x", 5}},
                         {"@broken:x", "!dm:x"}};
  EXPECT_EQ(direct_targets(m_direct, "!dm:x"), (std::vector<std::string>{"@bob:x", "alice@example.org"}));
  EXPECT_TRUE(direct_targets(m_direct, "!group:x").empty());
  EXPECT_TRUE(direct_targets(json::array(), "!dm:x").empty());
  EXPECT_EQ(direct_rooms(m_direct, "@bob:x"), (std::vector<std::string>{"!dm:x", "!old:x"}));
  EXPECT_EQ(direct_rooms(m_direct, "@carol:x"), (std::vector<std::string>{"!other:x"}));
  EXPECT_TRUE(direct_rooms(m_direct, "@nobody:x").empty());

  json invite = member_event("@me:x", "invite");
  invite["content"]["is_direct"] = true;
  const RoomState direct_invite({invite});
  const RoomState plain_invite({member_event("@me:x", "invite")});
  EXPECT_TRUE(is_direct_invite(direct_invite, "@me:x"));
  EXPECT_FALSE(is_direct_invite(plain_invite, "@me:x"));
  // Either source is enough: here the invite's flag with empty account data, next the room list
  // with an unflagged invite.
  EXPECT_TRUE(is_direct(json::object(), "!new:x", direct_invite, "@me:x"));
  EXPECT_TRUE(is_direct(m_direct, "!dm:x", plain_invite, "@me:x"));
  EXPECT_FALSE(is_direct(m_direct, "!group:x", plain_invite, "@me:x"));
}

TEST(RoomTags, ReadFromTheTagContent) {
  // A tag whose value is no object, like the 1 of "u.work", is kept without an order.
  const json both = {{"tags", {{"m.favourite", {{"order", 0.5}}}, {"m.lowpriority", json::object()}, {"u.work", 1}}}};
  EXPECT_EQ(tags(both), (std::vector<Tag>{{"m.favourite", 0.5}, {"m.lowpriority", std::nullopt}, {"u.work", std::nullopt}}));
  EXPECT_TRUE(is_favourite(both));
  EXPECT_TRUE(is_low_priority(both));
  EXPECT_FALSE(is_favourite(json{{"tags", json::array()}}));
  EXPECT_FALSE(is_favourite(nullptr));
}

TEST(MarkedUnread, StableTypeWinsOverTheUnstableOne) {
  struct Case {
    json stable, unstable;
    bool expected;
  };
  // An explicit stable false is an answer and beats an unstable true; null hands the decision
  // over.
  const Case cases[] = {
      {nullptr, nullptr, false},
      {{{"unread", true}}, nullptr, true},
      {nullptr, {{"unread", true}}, true},
      {{{"unread", false}}, {{"unread", true}}, false},
      {{{"unread", "yes"}}, {{"unread", true}}, true},  // unreadable stable flag: the older one decides
      {json::object(), {{"unread", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stable.dump() + " " + c.unstable.dump());
    EXPECT_EQ(marked_unread(c.stable, c.unstable), c.expected);
  }
}

}  // namespace
}  // namespace matrix::room
