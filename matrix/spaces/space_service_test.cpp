/*
 * Checks that the space answers track a room cache that is changed underneath one live service.
 * Each stage writes room records straight into the cache and asks again without running a sync, so
 * a graph kept from the stage before would give the old answers. The stages build on one another
 * and must stay in this order.
 */
#include "matrix/spaces/space_service.hpp"

#include <gtest/gtest.h>

#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/spaces/testing/space_records.hpp"
#include "matrix/sync/testing/scripted_sync.hpp"

namespace matrix::spaces {
namespace {

using store::Membership;
using store::RoomInfo;
using testing::ids;
using testing::room;
using testing::space;

// The answers follow the room cache through every update, from the records the cache shares.
TEST(SpaceService, AnswersFromTheRoomCacheAsSyncLeftIt) {
  testing::TempDir dir;
  auto state = std::make_shared<store::StateStore>(dir.path() / store::StateStore::file_name, "pass");
  auto events = std::make_shared<store::EventCacheStore>(dir.path() / store::EventCacheStore::file_name, "pass");
  testing::ScriptedSync server;
  auto cache = sync::RoomCache::empty();
  auto sync = sync::SyncService::create(server.transport(), "@me:x", state, events, {}, cache);
  // No client is needed here: the two queries under test are answered from the cache alone.
  auto spaces = SpaceService::create(nullptr, sync);

  cache->update({space("!top:x", "Top", {"!sub:x"}), space("!sub:x", "Sub", {"!deep:x"}), room("!deep:x"),
                 room("!alone:x")});
  // The walk goes up from !deep:x through !sub:x to !top:x; !sub:x is left out because a joined
  // space contains it.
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
  // The count comes from the new record, which lists !deep:x and !alone:x.
  EXPECT_EQ(joined[0].children, 2u);

  // !deep:x stays in the cache, but no joined space lists it any more.
  cache->remove("!sub:x");
  EXPECT_TRUE(spaces->top_level_parents("!deep:x").empty());
  EXPECT_TRUE(spaces->joined_spaces().empty());
}

}  // namespace
}  // namespace matrix::spaces
