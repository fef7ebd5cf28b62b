// The room list service over real stores: its first batch comes from the store alone (a restored
// start), later batches follow applied sync responses, and the stream ends with the service.
#include "matrix/roomlist/room_list_service.hpp"

#include <gtest/gtest.h>

#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/testing/scripted_sync.hpp"
#include "runtime/executor.hpp"

namespace matrix::roomlist {
namespace {

using nlohmann::json;
const std::string me = "@me:example.org";

json room_update(const std::string& name, std::uint64_t ts, const char* membership = "join") {
  return {{"required_state",
           {{{"type", "m.room.name"}, {"state_key", ""}, {"sender", me}, {"event_id", "$n" + name}, {"content", {{"name", name}}}},
            {{"type", "m.room.member"}, {"state_key", me}, {"sender", me}, {"event_id", "$m" + name + membership},
             {"content", {{"membership", membership}}}}}},
          {"timeline",
           {{{"type", "m.room.message"}, {"sender", "@bob:example.org"}, {"event_id", "$e" + name + std::to_string(ts)},
             {"origin_server_ts", ts}, {"content", {{"msgtype", "m.text"}, {"body", "hi"}}}}}}};
}

std::vector<std::string> names(const std::vector<Room>& rooms) {
  std::vector<std::string> out;
  for (const Room& r : rooms) out.push_back(r->name.value_or("?"));
  return out;
}

TEST(RoomListService, FirstBatchFromTheStoreThenFollowsSync) {
  matrix::testing::TempDir dir;
  auto stores = store::AccountStores::open(dir.path(), "passphrase");
  // An earlier run of the client stored one room.
  sync::apply_sync_response(sync::parse_sync_response({{"pos", "1"}, {"rooms", {{"!a:example.org", room_update("Alpha", 100)}}}}),
                            me, *stores.state, *stores.event_cache);

  testing::ScriptedSync script;
  auto sync = sync::SyncService::create(script.transport(), me, stores.state, stores.event_cache);
  auto service = std::make_shared<RoomListService>(sync);
  EXPECT_FALSE(service->list("invites"));
  auto [stream, controller] = service->list(all_rooms_name)->entries_with_dynamic_adapters(10);
  controller->set_filter(joined_invited_or_knocked());

  std::vector<Room> mirror;
  // clang before 16 cannot capture a structured binding implicitly.
  auto next = [&, &stream = stream] {
    auto batch = runtime::block_on(stream.next());
    if (batch) list::apply_changes(mirror, *batch);
    return batch.has_value();
  };
  ASSERT_TRUE(next());
  EXPECT_EQ(names(mirror), std::vector<std::string>{"Alpha"});  // before any answer from the server

  runtime::block_on(sync->start());
  // Each answer is handed over once the list has published the one before, so two responses
  // applied in a row cannot merge into one batch.
  script.push({{"pos", "2"}, {"rooms", {{"!b:example.org", room_update("Beta", 200)}}}});
  ASSERT_TRUE(next());
  EXPECT_EQ(names(mirror), (std::vector<std::string>{"Beta", "Alpha"}));
  script.push({{"pos", "3"},
               {"rooms",
                {{"!a:example.org",
                  {{"required_state",
                    {{{"type", "m.room.name"}, {"state_key", ""}, {"sender", me}, {"event_id", "$n2"}, {"content", {{"name", "Aleph"}}}}}}}}}}});
  ASSERT_TRUE(next());
  EXPECT_EQ(names(mirror), (std::vector<std::string>{"Beta", "Aleph"}));
  script.push({{"pos", "4"}, {"rooms", {{"!b:example.org", room_update("Beta", 300, "leave")}}}});
  ASSERT_TRUE(next());
  EXPECT_EQ(names(mirror), std::vector<std::string>{"Aleph"});  // left

  runtime::block_on(sync->stop());
  service.reset();
  sync.reset();
  EXPECT_FALSE(next());  // sync is gone: the stream ends
}

}  // namespace
}  // namespace matrix::roomlist
