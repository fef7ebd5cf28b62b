#include "matrix/spaces/space_service.hpp"

#include <gtest/gtest.h>

#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/sync/testing/scripted_sync.hpp"

namespace matrix::spaces {
namespace {

using store::Membership;
using store::RoomInfo;

RoomInfo space(std::string id, std::string name, std::vector<std::string> children,
               Membership m = Membership::joined) {
  RoomInfo r;
  r.room_id = std::move(id);
  r.name = std::move(name);
  r.room_type = "m.space";
  r.membership = m;
  for (auto& c : children) r.children.push_back({std::move(c), {"x"}, {}});
  return r;
}

RoomInfo room(std::string id) {
  RoomInfo r;
  r.room_id = std::move(id);
  return r;
}

std::vector<std::string> ids(const std::vector<SpaceRoom>& spaces) {
  std::vector<std::string> out;
  for (const auto& s : spaces) out.push_back(s.room_id);
  return out;
}

// The answers follow the room cache through every update, from the records the cache shares.
TEST(SpaceService, AnswersFromTheRoomCacheAsSyncLeftIt) {
  testing::TempDir dir;
  auto state = std::make_shared<store::StateStore>(dir.path() / store::StateStore::file_name, "pass");
  auto events = std::make_shared<store::EventCacheStore>(dir.path() / store::EventCacheStore::file_name, "pass");
  testing::ScriptedSync server;
  auto cache = sync::RoomCache::empty();
  auto sync = sync::SyncService::create(server.transport(), "@me:x", state, events, {}, cache);
  auto spaces = SpaceService::create(nullptr, sync);

  cache->update({space("!top:x", "Top", {"!sub:x"}), space("!sub:x", "Sub", {"!deep:x"}), room("!deep:x"),
                 room("!alone:x")});
  EXPECT_EQ(spaces->top_level_parents("!deep:x"), (std::set<std::string>{"!top:x"}));
  EXPECT_TRUE(spaces->top_level_parents("!alone:x").empty());
  EXPECT_EQ(ids(spaces->joined_spaces()), (std::vector<std::string>{"!top:x"}));

  // Leaving the top space makes the subspace top-level; a later child counts at once.
  cache->update({space("!top:x", "Top", {"!sub:x"}, Membership::left), space("!sub:x", "Sub", {"!deep:x", "!alone:x"})});
  EXPECT_EQ(spaces->top_level_parents("!deep:x"), (std::set<std::string>{"!sub:x"}));
  EXPECT_EQ(spaces->top_level_parents("!alone:x"), (std::set<std::string>{"!sub:x"}));
  auto joined = spaces->joined_spaces();
  EXPECT_EQ(ids(joined), (std::vector<std::string>{"!sub:x"}));
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].children, 2u);

  cache->remove("!sub:x");
  EXPECT_TRUE(spaces->top_level_parents("!deep:x").empty());
  EXPECT_TRUE(spaces->joined_spaces().empty());
}

}  // namespace
}  // namespace matrix::spaces
