#include <gtest/gtest.h>

#include "matrix/room/direct.hpp"
#include "matrix/room/tags.hpp"
#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

TEST(DirectChats, TargetsRoomsAndInvites) {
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
  EXPECT_TRUE(is_direct(json::object(), "!new:x", direct_invite, "@me:x"));
  EXPECT_TRUE(is_direct(m_direct, "!dm:x", plain_invite, "@me:x"));
  EXPECT_FALSE(is_direct(m_direct, "!group:x", plain_invite, "@me:x"));

  json added = with_direct_room(m_direct, "@bob:x", "!new:x");
  EXPECT_EQ(direct_rooms(added, "@bob:x"), (std::vector<std::string>{"!dm:x", "!old:x", "!new:x"}));
  EXPECT_EQ(with_direct_room(added, "@bob:x", "!new:x"), added);  // kept once
  EXPECT_EQ(with_direct_room(nullptr, "@dave:x", "!d:x"), (json{{"@dave:x", {"!d:x"}}}));
}

TEST(RoomTags, ReadAndExclusiveChanges) {
  const json both = {{"tags", {{"m.favourite", {{"order", 0.5}}}, {"m.lowpriority", json::object()}, {"u.work", 1}}}};
  EXPECT_EQ(tags(both), (std::vector<Tag>{{"m.favourite", 0.5}, {"m.lowpriority", std::nullopt}, {"u.work", std::nullopt}}));
  EXPECT_TRUE(is_favourite(both));
  EXPECT_TRUE(is_low_priority(both));
  EXPECT_FALSE(is_favourite(json{{"tags", json::array()}}));
  EXPECT_FALSE(is_favourite(nullptr));

  const json low = {{"tags", {{"m.lowpriority", json::object()}}}};
  const json fav = {{"tags", {{"m.favourite", json::object()}}}};
  struct Case {
    const char* what;
    json current;
    const char* tag;
    bool on;
    std::vector<TagRequest> expected;
  };
  const std::vector<Case> cases = {
      {"favourite a low-priority room", low, favourite_tag, true, {{true, "m.favourite"}, {false, "m.lowpriority"}}},
      {"low priority for a favourite", fav, low_priority_tag, true, {{true, "m.lowpriority"}, {false, "m.favourite"}}},
      {"clear favourite keeps low priority", low, favourite_tag, false, {{false, "m.favourite"}}},
      {"favourite again", fav, favourite_tag, true, {{true, "m.favourite"}}},
      {"clear a tag that is not set", json::object(), favourite_tag, false, {{false, "m.favourite"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exclusive_tag_requests(c.current, c.tag, c.on), c.expected);
  }
}

TEST(MarkedUnread, StableTypeWinsOverTheUnstableOne) {
  struct Case {
    json stable, unstable;
    bool expected;
  };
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
