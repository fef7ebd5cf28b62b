#include "matrix/room/actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "matrix/client.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"

namespace fs = std::filesystem;
using namespace matrix;

namespace {

store::RoomInfo record(const std::string& room_id) {
  store::RoomInfo r;
  r.room_id = room_id;
  return r;
}

// A syncing client finds rooms in the sync's room cache, not in the store: a record only the store
// holds is not the client's view of its rooms.
TEST(KnownRoom, ASyncingClientLooksRoomsUpInItsRoomCache) {
  std::string tmpl = (fs::temp_directory_path() / "velto-known-room-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  {
    auto stores = std::make_shared<store::AccountStores>(store::AccountStores::open(dir, "pass"));
    stores->state->put_room(record("!stored-only:example.org"));
    auto cache = sync::RoomCache::empty();
    cache->update({record("!cached:example.org")});
    auto client = Client::create(runtime::worker(), core::Url::parse("http://127.0.0.1:9"));
    client->set_extension(stores);
    // Without sync the store is the client's record.
    EXPECT_TRUE(runtime::block_on(room::known_room(client, "!stored-only:example.org")));

    client->set_extension(sync::SyncService::create({}, "@me:example.org", stores->state, stores->event_cache, {}, cache));
    EXPECT_TRUE(runtime::block_on(room::known_room(client, "!cached:example.org")));
    EXPECT_FALSE(runtime::block_on(room::known_room(client, "!stored-only:example.org")));
    EXPECT_FALSE(runtime::block_on(room::known_room(client, "!cached:example.org ")));  // exact match only
  }
  fs::remove_all(dir);
}

}  // namespace
