/*
 * Checks the choice of servers and the link text on small rooms built from member events.
 * members_on makes the members of one server, room_of joins such groups and further events into a
 * state, and the power levels are set by hand beside it.
 */
#include "matrix/room/permalink.hpp"

#include <gtest/gtest.h>

#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

// Ids run from "@u0" upwards, so tests can give power to "@u0:mid.org" without creating that
// member separately.
std::vector<json> members_on(const std::string& server, int count, const std::string& membership = "join") {
  std::vector<json> out;
  for (int i = 0; i < count; ++i) out.push_back(member_event("@u" + std::to_string(i) + ":" + server, membership));
  return out;
}

RoomState room_of(std::vector<std::vector<json>> groups, std::vector<json> extra = {}) {
  std::vector<json> events;
  for (auto& g : groups) events.insert(events.end(), g.begin(), g.end());
  events.insert(events.end(), extra.begin(), extra.end());
  return RoomState(events);
}

TEST(RouteServers, PowerfulMemberFirstThenTheLargestServers) {
  // Joined counts are 5, 3, 2 and 1: the admin is small.org's second member, and the nine who left
  // gone.org do not count.
  const RoomState state = room_of({members_on("big.org", 5), members_on("mid.org", 3), members_on("small.org", 1),
                                   members_on("tiny.org", 1), {member_event("@admin:small.org", "join")},
                                   members_on("gone.org", 9, "leave")});
  PowerLevels levels;
  levels.users["@admin:small.org"] = 100;
  levels.users["@u0:mid.org"] = 50;
  // small.org leads through its level of 100, although mid.org is larger and has a member at 50.
  // The limit of three leaves tiny.org out.
  EXPECT_EQ(route_servers(state, levels), (std::vector<std::string>{"small.org", "big.org", "mid.org"}));

  // Below 50 nobody is powerful enough: the largest servers only. Left members count for nothing.
  PowerLevels weak;
  weak.users["@admin:small.org"] = 49;
  EXPECT_EQ(route_servers(state, weak), (std::vector<std::string>{"big.org", "mid.org", "small.org"}));

  // A privileged creator outranks any number.
  PowerLevels creators = levels;
  // The admin still has 100 in this copy, yet the creator's server comes first.
  creators.privileged_creators.insert("@u0:tiny.org");
  EXPECT_EQ(route_servers(state, creators).front(), "tiny.org");
}

TEST(RouteServers, NeverAnIpAddressOrAServerTheAclShutsOut) {
  const json acl = state_event("m.room.server_acl", "", {{"allow", {"*"}}, {"deny", {"*.evil.org"}}});
  const RoomState state = room_of({members_on("1.2.3.4", 9), members_on("[::1]:8448", 8), members_on("a.evil.org", 7),
                                   members_on("good.org:8448", 2), members_on("fine.org", 1)},
                                  {acl});
  PowerLevels levels;
  // The strongest member sits on an IP address, so no server takes the lead by power and the list
  // is filled by size alone.
  levels.users["@u0:1.2.3.4"] = 100;
  EXPECT_EQ(route_servers(state, levels), (std::vector<std::string>{"good.org:8448", "fine.org"}));

  EXPECT_TRUE(server_allowed(RoomState{}, "anything.org"));
  const RoomState strict({state_event("m.room.server_acl", "",
                                      {{"allow", {"*.example.org"}}, {"allow_ip_literals", false}})});
  // The match ignores case and the port.
  EXPECT_TRUE(server_allowed(strict, "matrix.EXAMPLE.org:443"));
  // The pattern's dot must be present, so the bare domain does not match.
  EXPECT_FALSE(server_allowed(strict, "example.org"));
  EXPECT_FALSE(server_allowed(strict, "10.0.0.1"));
  const RoomState no_allow({state_event("m.room.server_acl", "", {{"deny", json::array()}})});
  EXPECT_FALSE(server_allowed(no_allow, "example.org"));  // an ACL without "allow" allows nobody
}

TEST(Permalink, AliasOrIdWithVia) {
  // "#" and ":" become %23 and %3A.
  EXPECT_EQ(room_permalink("#room:example.org"), "https://matrix.to/#/%23room%3Aexample.org");
  EXPECT_EQ(room_permalink("!abc:example.org", {"example.org", "other.org:8448"}),
            "https://matrix.to/#/%21abc%3Aexample.org?via=example.org&via=other.org%3A8448");
  // Characters that would end the fragment or start a query are encoded.
  EXPECT_EQ(room_permalink("#a?b/c:x"), "https://matrix.to/#/%23a%3Fb%2Fc%3Ax");
}

}  // namespace
}  // namespace matrix::room
