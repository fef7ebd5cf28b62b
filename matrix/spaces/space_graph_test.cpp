/*
 * Checks the space graph and the hierarchy parser on small hand-made inputs, without a client or
 * server. The graph tests make room records, wrap them in shared pointers as the constructor takes
 * them, and ask for top-level parents and joined spaces. The parser test reads one JSON answer
 * that mixes usable, skipped and malformed entries.
 */
#include "matrix/spaces/space_graph.hpp"

#include <gtest/gtest.h>

#include "matrix/spaces/hierarchy.hpp"
#include "matrix/spaces/testing/space_records.hpp"

namespace matrix::spaces {
namespace {

using nlohmann::json;
using store::Membership;
using store::RoomInfo;
using testing::ids;
using testing::room;
using testing::space;

const std::string own = "@me:x";

// The records as the room cache shares them.
std::vector<std::shared_ptr<const RoomInfo>> shared(const std::vector<RoomInfo>& rooms) {
  // Each record is copied, so changing a RoomInfo afterwards affects only graphs built from a new
  // call.
  std::vector<std::shared_ptr<const RoomInfo>> out;
  for (const RoomInfo& r : rooms) out.push_back(std::make_shared<const RoomInfo>(r));
  return out;
}

TEST(SpaceGraph, TopLevelParentsSkipSubspacesAndCountEachSpaceOnce) {
  // top1 > sub > deep > !r ; top2 > !r (through the room's own parent claim) ; top2 > sub
  // a cycle a <-> b under top1 ; a space the user left does not count.
  SpaceGraph g(shared({space("!top1:x", "Beta", {"!sub:x", "!a:x"}), space("!top2:x", "alpha", {"!sub:x"}),
                space("!sub:x", "Sub", {"!deep:x"}), space("!deep:x", "Deep", {"!r:x"}),
                space("!a:x", "A", {"!b:x"}), space("!b:x", "B", {"!a:x", "!inloop:x"}),
                space("!gone:x", "Gone", {"!r:x", "!lonely:x"}, Membership::left), room("!r:x", {"!top2:x"}),
                       room("!inloop:x"), room("!lonely:x"), room("!none:x")}),
               own);
  // The links of !r:x lead to deep and top2, deep leads to sub, and sub to top1 and top2. top2 is
  // reached twice but stands in the result once.
  EXPECT_EQ(g.top_level_parents("!r:x"), (std::set<std::string>{"!top1:x", "!top2:x"}));
  EXPECT_EQ(g.top_level_parents("!deep:x"), (std::set<std::string>{"!top1:x", "!top2:x"}));
  // From b the walk goes to a, whose parents are top1 and b again; b is already visited, so the
  // loop ends with top1 alone.
  EXPECT_EQ(g.top_level_parents("!inloop:x"), (std::set<std::string>{"!top1:x"}));
  EXPECT_TRUE(g.top_level_parents("!lonely:x").empty());  // only in a space the user left
  EXPECT_TRUE(g.top_level_parents("!none:x").empty());
  EXPECT_TRUE(g.top_level_parents("!top1:x").empty());

  // Only top-level joined spaces are "joined spaces", by name ignoring case.
  EXPECT_EQ(ids(g.joined_spaces()), (std::vector<std::string>{"!top2:x", "!top1:x"}));
  // Index 1 is "Beta" (!top1:x), which sorts after "alpha" once case is folded; it lists !sub:x
  // and !a:x, hence 2.
  EXPECT_EQ(g.joined_spaces()[1].children, 2u);
  EXPECT_EQ(g.joined_spaces()[1].membership, Membership::joined);
}

// An invited space does not count as a parent, so sub has none until the membership changes; then
// top replaces sub in both answers.
TEST(SpaceGraph, ASubspaceAloneIsAJoinedSpaceUntilItsParentIsJoined) {
  // The user joined only the subspace: it is top-level for them, and its room names it.
  std::vector<RoomInfo> rooms{space("!top:x", "Top", {"!sub:x"}, Membership::invited), space("!sub:x", "Sub", {"!r:x"}),
                              room("!r:x")};
  SpaceGraph only_sub(shared(rooms), own);
  EXPECT_EQ(ids(only_sub.joined_spaces()), (std::vector<std::string>{"!sub:x"}));
  EXPECT_EQ(only_sub.top_level_parents("!r:x"), (std::set<std::string>{"!sub:x"}));
  rooms[0].membership = Membership::joined;
  SpaceGraph both(shared(rooms), own);
  EXPECT_EQ(ids(both.joined_spaces()), (std::vector<std::string>{"!top:x"}));
  EXPECT_EQ(both.top_level_parents("!r:x"), (std::set<std::string>{"!top:x"}));
}

// Five entries go in: the space itself, two children, a string and an object without an id; two
// rooms come out. The child event for !old:x has neither via servers nor a room entry, so it
// leaves no trace.
TEST(Hierarchy, PageLeavesOutTheSpaceAndTakesViaFromChildEvents) {
  json answer = json::parse(R"({
    "rooms": [
      {"room_id": "!space:x", "name": "Space", "num_joined_members": 3, "room_type": "m.space",
       "children_state": [
         {"type": "m.space.child", "state_key": "!a:x", "content": {"via": ["x", "y"]}},
         {"type": "m.space.child", "state_key": "!b:y", "content": {"via": ["y"]}},
         {"type": "m.space.child", "state_key": "!old:x", "content": {}}
       ]},
      {"room_id": "!a:x", "name": "Alpha", "topic": "t", "num_joined_members": 2, "canonical_alias": "#a:x"},
      {"room_id": "!b:y", "num_joined_members": 1, "room_type": "m.space", "avatar_url": "mxc://y/b"},
      "not an object",
      {"name": "no id"}
    ],
    "next_batch": "n1"})");
  // The lookup knows one room only, so the page shows both a known membership and an absent one.
  auto page = parse_hierarchy_page(answer, "!space:x", [](std::string_view id) -> std::optional<Membership> {
    if (id == "!a:x") return Membership::joined;
    return std::nullopt;
  });
  EXPECT_EQ(page.next_batch, "n1");
  ASSERT_EQ(page.rooms.size(), 2u);
  EXPECT_EQ(page.rooms[0].room_id, "!a:x");
  EXPECT_EQ(page.rooms[0].name, "Alpha");
  EXPECT_EQ(page.rooms[0].via, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(page.rooms[0].membership, Membership::joined);
  EXPECT_EQ(page.rooms[0].joined_members, 2u);
  EXPECT_EQ(page.rooms[1].name, "!b:y");  // no name, no alias: the id
  EXPECT_EQ(page.rooms[1].room_type, "m.space");
  EXPECT_FALSE(page.rooms[1].membership);
  // With no rooms array the parser returns before it needs the lookup, so an empty function will
  // do.
  EXPECT_TRUE(parse_hierarchy_page(json::object(), "!space:x", {}).rooms.empty());
}

}  // namespace
}  // namespace matrix::spaces
