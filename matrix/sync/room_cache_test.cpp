#include "matrix/sync/room_cache.hpp"

#include <gtest/gtest.h>

namespace matrix::sync {
namespace {

store::RoomInfo named(const std::string& id, const std::string& name) {
  store::RoomInfo r;
  r.room_id = id;
  r.name = name;
  return r;
}

// A room list holds the records it was handed: an update gives the cache a new record and leaves
// the one handed out as it was.
TEST(RoomCache, UpdatesReplaceSharedRecordsWithoutChangingThem) {
  auto cache = RoomCache::empty();
  std::vector<store::RoomInfo> first = {named("!a:x", "A"), named("!b:x", "B")};
  cache->update(first);
  auto a_before = cache->shared_room("!a:x");
  ASSERT_TRUE(a_before);
  EXPECT_EQ(a_before->name, "A");

  cache->update({named("!a:x", "A2")});
  EXPECT_EQ(a_before->name, "A");
  EXPECT_EQ(cache->shared_room("!a:x")->name, "A2");
  EXPECT_EQ(cache->room("!a:x")->name, "A2");
  EXPECT_EQ(cache->room("!b:x")->name, "B");
  EXPECT_EQ(first[0].name, "A");  // what the caller passed by reference is copied, not taken

  std::vector<std::string> shared;
  cache->for_each_shared([&](const std::shared_ptr<const store::RoomInfo>& r) { shared.push_back(*r->name); });
  EXPECT_EQ(shared, (std::vector<std::string>{"A2", "B"}));

  cache->remove("!a:x");
  EXPECT_FALSE(cache->shared_room("!a:x"));
  EXPECT_EQ(a_before->name, "A");
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace matrix::sync
