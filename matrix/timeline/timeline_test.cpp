// The live timeline over real stores and a sync loop fed from a script: what each sync changes
// reaches the items it concerns.
#include "matrix/timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/apply.hpp"
#include "matrix/sync/sync_service.hpp"
#include "matrix/sync/testing/scripted_sync.hpp"
#include "runtime/executor.hpp"

namespace matrix::timeline {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMe = "@me:example.org";
constexpr const char* kBob = "@bob:example.org";
constexpr const char* kRoom = "!room:example.org";

json message(int n) {
  return {{"type", "m.room.message"}, {"sender", kBob}, {"event_id", "$m" + std::to_string(n)},
          {"origin_server_ts", 1'700'000'001'000 + n},
          {"content", {{"msgtype", "m.text"}, {"body", "message " + std::to_string(n)}}}};
}

json member(const std::string& user, const std::string& name, int n) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"sender", user}, {"event_id", "$s" + std::to_string(n)},
          {"origin_server_ts", 1'700'000'000'000 + n},
          {"content", {{"membership", "join"}, {"displayname", name}}}};
}

// The item of event `id`, if the list shows it.
ItemPtr item_of(const std::vector<ItemPtr>& items, const std::string& id) {
  for (const auto& item : items)
    if (const auto* ev = std::get_if<EventTimelineItem>(&item->kind); ev && event_id(*ev) == id) return item;
  return nullptr;
}

std::string sender_name(const ItemPtr& item) {
  const auto& ev = std::get<EventTimelineItem>(item->kind);
  return ev.sender_profile ? ev.sender_profile->display_name.value_or("") : "";
}

// Waits (up to 10 s) until the timeline's items satisfy `done`; returns them.
template <typename F>
std::vector<ItemPtr> items_once(const Timeline& timeline, F done) {
  for (int i = 0; i < 1000; ++i) {
    auto items = timeline.items();
    if (done(items)) return items;
    std::this_thread::sleep_for(10ms);
  }
  return timeline.items();
}

// A room of two messages that an earlier sync stored, its timeline, and a sync loop fed from a
// script.
class LiveTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    stores = std::make_shared<store::AccountStores>(store::AccountStores::open(dir.path(), "timeline-test-pass"));
    json room{{"timeline", {message(0), message(1)}},
              {"limited", false},
              {"joined_count", 2},
              {"initial", true},
              {"required_state",
               {{{"type", "m.room.create"}, {"state_key", ""}, {"sender", kMe}, {"event_id", "$s0"},
                 {"origin_server_ts", 1'700'000'000'000}, {"content", {{"room_version", "10"}, {"creator", kMe}}}},
                member(kMe, "Me", 1), member(kBob, "Bob", 2)}}};
    auto cache = sync::RoomCache::empty();
    sync::apply_sync_response(sync::parse_sync_response(json{{"pos", "p0"}, {"rooms", {{kRoom, std::move(room)}}}}),
                              kMe, *cache, *stores->state, *stores->event_cache);

    client = Client::create(runtime::worker(), core::Url::parse("http://127.0.0.1:9"));
    client->restore_session({UserId::parse(kMe), DeviceId::parse("TIMELINETEST"), "token", std::nullopt});
    client->set_extension(stores);
    sync = sync::SyncService::create(server.transport(), kMe, stores->state, stores->event_cache);
    client->set_extension(sync);
    timeline = runtime::block_on(Timeline::build(client, kRoom, TimelineFocus{}, "t."));
  }
  void TearDown() override { runtime::block_on(sync->stop()); }

  testing::TempDir dir{"velto-timeline"};
  std::shared_ptr<store::AccountStores> stores;
  std::shared_ptr<Client> client;
  testing::ScriptedSync server;
  std::shared_ptr<sync::SyncService> sync;
  std::shared_ptr<Timeline> timeline;
};

TEST_F(LiveTimeline, OnlyAStateChangeRedrawsEveryItem) {
  runtime::block_on(sync->start());

  const auto before = timeline->items();
  ASSERT_TRUE(item_of(before, "$m0"));
  EXPECT_EQ(sender_name(item_of(before, "$m0")), "Bob");

  // New messages change no state: the items already shown stay as they were. (The timeline
  // handles each sync answer in full before the next, so the second shows after the first's end.)
  server.push({{"pos", "p1"}, {"rooms", {{kRoom, {{"timeline", {message(2)}}}}}}});
  server.push({{"pos", "p2"}, {"rooms", {{kRoom, {{"timeline", {message(3)}}}}}}});
  auto after_messages = items_once(*timeline, [](const auto& items) { return item_of(items, "$m3") != nullptr; });
  ASSERT_TRUE(item_of(after_messages, "$m3"));
  EXPECT_EQ(item_of(after_messages, "$m0"), item_of(before, "$m0"));
  EXPECT_EQ(item_of(after_messages, "$m1"), item_of(before, "$m1"));

  // A new display name is room state: every item of that sender shows it.
  server.push({{"pos", "p3"}, {"rooms", {{kRoom, {{"required_state", {member(kBob, "Robert", 3)}}}}}}});
  auto renamed = items_once(*timeline, [](const auto& items) {
    auto first = item_of(items, "$m0");
    return first && sender_name(first) == "Robert";
  });
  for (const char* id : {"$m0", "$m1", "$m3"}) {
    ASSERT_TRUE(item_of(renamed, id)) << id;
    EXPECT_EQ(sender_name(item_of(renamed, id)), "Robert") << id;
  }
}

// Echoes added, sent and removed, more of them than a subscriber may leave unread: one that keeps
// up rebuilds the items from its snapshot and the batches, and one that fell behind is given
// them whole in one reset.
TEST_F(LiveTimeline, SubscribersThatKeepUpOrFallBehindSeeTheSameItems) {
  auto keeping_up = timeline->subscribe();
  auto behind = timeline->subscribe();
  std::vector<ItemPtr> mirror = keeping_up.snapshot;
  auto read_all = [&] {
    while (auto r = keeping_up.batches.try_next()) {
      ASSERT_EQ(r->status, runtime::StreamStatus::item);
      list::apply_changes(mirror, **r->value);
    }
  };

  const int echoes = static_cast<int>(Timeline::stream_capacity);
  for (int i = 0; i < echoes; ++i) {
    const std::string txn = "txn" + std::to_string(i);
    timeline->echo_queued({txn, "m.room.message", {{"msgtype", "m.text"}, {"body", "echo " + std::to_string(i)}},
                           1'700'000'002'000 + static_cast<Timestamp>(i)});
    if (i % 3 == 0) timeline->echo_changed(txn, Sent{"$sent" + std::to_string(i)});
    if (i % 5 == 0) timeline->echo_removed(txn);
    read_all();
  }
  const auto items = timeline->items();
  EXPECT_EQ(mirror, items);

  auto lagged = behind.batches.try_next();
  ASSERT_TRUE(lagged);
  EXPECT_EQ(lagged->status, runtime::StreamStatus::lagged);
  auto reset = behind.batches.try_next();
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->status, runtime::StreamStatus::reset);
  std::vector<ItemPtr> rebuilt;
  list::apply_changes(rebuilt, **reset->value);
  EXPECT_EQ(rebuilt, items);
  EXPECT_FALSE(behind.batches.try_next());
}

}  // namespace
}  // namespace matrix::timeline
