// The sync loop's reaction to faults a real homeserver cannot be made to show on demand (an
// expired position, a missing endpoint, a failing server, a failing encryption step), and the
// growth of its room window over answers a test account would need thousands of rooms for. The
// loop against a real homeserver is tested in tests/sync.
#include "matrix/sync/sync_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "matrix/core/error.hpp"
#include "matrix/store/error.hpp"
#include "matrix/sync/testing/scripted_sync.hpp"
#include "runtime/executor.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace matrix;
using namespace matrix::sync;
using namespace std::chrono_literals;

namespace {

Error refusal(unsigned status, const char* errcode) {
  return Error::from_response(status, json{{"errcode", errcode}, {"error", std::string("said ") + errcode}}.dump());
}

// Waits (without busy-looping the loop's threads) until `done` holds; fails after a generous limit.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class SyncServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velto-syncsvc-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    state = std::make_shared<store::StateStore>(dir_ / store::StateStore::file_name, "pass");
    events = std::make_shared<store::EventCacheStore>(dir_ / store::EventCacheStore::file_name, "pass");
    settings.backoff_min = 1ms;
    settings.backoff_max = 5ms;
    settings.request.window_growth = 100;
    service = SyncService::create(server.transport(), "@alice:example.org", state, events, settings);
  }
  void TearDown() override {
    runtime::block_on(service->stop());
    service.reset();
    state.reset();
    events.reset();
    fs::remove_all(dir_);
  }

  matrix::testing::ScriptedSync server;
  SyncSettings settings;
  std::shared_ptr<store::StateStore> state;
  std::shared_ptr<store::EventCacheStore> events;
  std::shared_ptr<SyncService> service;

 private:
  fs::path dir_;
};

json room_response(const std::string& pos, const std::string& event_id) {
  return json{{"pos", pos},
              {"rooms",
               {{"!r:example.org",
                 {{"timeline", {{{"type", "m.room.message"}, {"event_id", event_id}, {"sender", "@b:example.org"},
                                 {"content", {{"body", "hi"}}}}}}}}}}};
}

}  // namespace

TEST_F(SyncServiceFaults, AnExpiredPositionStartsTheListAfresh) {
  state->put_value(pos_key, "old-pos");
  server.push_error(refusal(400, "M_UNKNOWN_POS"));
  server.push(room_response("fresh-1", "$e1"));
  auto sub = service->subscribe();
  runtime::block_on(service->start());
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 3; }));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].pos, "old-pos");
  EXPECT_FALSE(reqs[1].pos);  // the list starts again without a position
  EXPECT_EQ(reqs[2].pos, "fresh-1");
  EXPECT_EQ(state->value(pos_key), "fresh-1");
  EXPECT_EQ(service->state(), SyncState::running);
  // The refused position sent nothing to subscribers; the fresh answer is the first item.
  auto first = runtime::block_on(sub.next());
  ASSERT_EQ(first.status, runtime::StreamStatus::item);
  EXPECT_EQ((*first.value)->pos, "fresh-1");
}

TEST_F(SyncServiceFaults, AServerWithoutTheEndpointIsAClearError) {
  for (auto [status, errcode] : {std::pair{404u, "M_UNRECOGNIZED"}, std::pair{400u, "M_UNRECOGNIZED"}}) {
    server.push_error(refusal(status, errcode));
    runtime::block_on(service->start());
    ASSERT_TRUE(eventually([&] { return service->state() == SyncState::error; }));
    EXPECT_EQ(service->error(), no_sliding_sync_text);
  }
}

TEST_F(SyncServiceFaults, FailuresAreRetriedAndRefusedTokensStopTheLoop) {
  server.push_error(refusal(502, "M_UNKNOWN"));
  server.push_error(Error(Error::Kind::network, "server unreachable"));
  server.push(json{{"not", "a sync answer"}});
  server.push(room_response("p1", "$e1"));
  server.push_error(refusal(401, "M_UNKNOWN_TOKEN"));
  auto sub = service->subscribe_state();
  runtime::block_on(service->start());
  ASSERT_TRUE(eventually([&] { return service->state() == SyncState::error; }));
  EXPECT_EQ(service->error(), "said M_UNKNOWN_TOKEN");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(reqs[i].pos) << i;  // nothing applied until the good answer
  EXPECT_EQ(reqs[4].pos, "p1");
  EXPECT_EQ(state->value(pos_key), "p1");
  EXPECT_TRUE(events->event("!r:example.org", "$e1"));
  // Retried failures never leave the running state; only the refused token ends it.
  for (auto expected : {SyncState::running, SyncState::error}) {
    auto r = runtime::block_on(sub.next());
    ASSERT_EQ(r.status, runtime::StreamStatus::item);
    EXPECT_EQ(r.value, expected);
  }
}

TEST_F(SyncServiceFaults, AFailedEncryptionStepKeepsTheResponseForTheNextRequest) {
  json first = room_response("p1", "$e1");
  first["extensions"] = {{"to_device", {{"next_batch", "td-1"}, {"events", {{{"type", "m.room_key"}, {"content", json::object()}}}}}}};
  server.push(first);
  server.push(first);  // the server answers the repeated position with the same events
  std::atomic<int> calls{0};
  service->set_encryption_handler([&](const SyncResponse& r) -> boost::asio::awaitable<void> {
    EXPECT_EQ(r.to_device_events.size(), 1u);
    if (calls++ == 0) throw std::runtime_error("olm store busy");
    co_return;
  });
  runtime::block_on(service->start());
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 3; }));
  auto reqs = server.requests();
  EXPECT_FALSE(reqs[0].pos);
  EXPECT_FALSE(reqs[1].pos);  // the first answer was not applied
  EXPECT_FALSE(reqs[1].body["extensions"]["to_device"].contains("since"));
  EXPECT_EQ(reqs[2].pos, "p1");
  EXPECT_EQ(reqs[2].body["extensions"]["to_device"]["since"], "td-1");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(SyncServiceFaults, AStoreFailureStopsTheLoopInsteadOfRetrying) {
  // A store error is a matrix::Error too; it must not be taken for a retryable request failure.
  server.push(room_response("p1", "$e1"));
  server.push(room_response("p1", "$e1"));
  service->set_encryption_handler([](const SyncResponse&) -> boost::asio::awaitable<void> {
    throw store::StoreError("the disk is full");
    co_return;
  });
  runtime::block_on(service->start());
  ASSERT_TRUE(eventually([&] { return service->state() == SyncState::error; }));
  EXPECT_EQ(service->error(), "the disk is full");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(state->value(pos_key));
}

TEST_F(SyncServiceFaults, StopEndsTheLoopAndStartResumesFromTheStoredPosition) {
  server.push(room_response("p1", "$e1"));
  runtime::block_on(service->start());
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 2; }));  // the second one hangs
  runtime::block_on(service->stop());
  EXPECT_EQ(service->state(), SyncState::terminated);

  auto again = SyncService::create(server.transport(), "@alice:example.org", state, events);
  runtime::block_on(again->start());
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 3; }));
  EXPECT_EQ(server.requests()[2].pos, "p1");
  runtime::block_on(again->stop());
}

TEST_F(SyncServiceFaults, TheRoomWindowGrowsFromAFewRoomsWithoutWaitingThenPolls) {
  for (int i = 1; i <= 8; ++i)
    server.push(json{{"pos", std::to_string(i)}, {"lists", {{all_rooms_list, {{"count", 250}}}}}});
  runtime::block_on(service->start());
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 9; }));
  std::vector<json> ranges;
  std::vector<long> timeouts;
  for (const auto& r : server.requests()) {
    const json& list = r.body["lists"][all_rooms_list];
    ranges.push_back(list["ranges"]);
    timeouts.push_back(static_cast<long>(r.timeout.count()));
    // Every request asks for the same state and timeline, so a room the window already covered
    // is never sent again, and the first answers bring complete rooms.
    EXPECT_EQ(list["timeline_limit"], settings.request.timeline_limit);
    EXPECT_EQ(list["required_state"], server.requests()[0].body["lists"][all_rooms_list]["required_state"]);
  }
  ranges.resize(9);
  timeouts.resize(9);
  // A few rooms first, then the rest of the first screen, then doubling up to the growth step.
  EXPECT_EQ(ranges, (std::vector<json>{json::parse("[[0,9]]"), json::parse("[[0,19]]"), json::parse("[[0,39]]"),
                                       json::parse("[[0,79]]"), json::parse("[[0,159]]"), json::parse("[[0,249]]"),
                                       json::parse("[[0,249]]"), json::parse("[[0,249]]"), json::parse("[[0,249]]")}));
  // Answers are wanted at once until the window covers the list; then the server may hold them
  // (it answers the request that brings the last rooms at once all the same).
  const long poll = static_cast<long>(settings.poll_timeout.count());
  EXPECT_EQ(timeouts, (std::vector<long>{0, 0, 0, 0, 0, poll, poll, poll, poll}));
}

TEST_F(SyncServiceFaults, ChangesTheClientMadeReachTheStoreTheCacheAndTheSubscribersAtOnce) {
  const std::string room = "!r:example.org";
  server.push(room_response("1", "$a"));
  auto changes = service->subscribe();
  runtime::block_on(service->start());
  // The answer's own change first (the cache holds the room a moment before it is sent).
  auto synced = runtime::block_on(changes.next());
  ASSERT_EQ(synced.status, runtime::StreamStatus::item);
  ASSERT_FALSE((*synced.value)->local);
  ASSERT_TRUE(service->room_cache()->room(room).has_value());

  auto set_left = [](store::RoomInfo& info, store::StateStore&) { info.membership = store::Membership::left; };
  runtime::block_on(service->record_local(room, set_left));
  auto received = changes.try_next();
  ASSERT_TRUE(received && received->value && *received->value);
  const SyncChanges& local = **received->value;
  EXPECT_TRUE(local.local);
  ASSERT_TRUE(local.room_changes.contains(room));
  EXPECT_TRUE(local.room_changes.at(room).has(RoomChange::membership));
  EXPECT_EQ(service->room_cache()->room(room)->membership, store::Membership::left);
  EXPECT_EQ(state->room(room)->membership, store::Membership::left);
  // The same change again changes nothing and tells nobody.
  runtime::block_on(service->record_local(room, set_left));
  EXPECT_FALSE(changes.try_next());

  // A forgotten room leaves the store and the cache; the change names it.
  runtime::block_on(service->forget_local(room));
  received = changes.try_next();
  ASSERT_TRUE(received && received->value && *received->value);
  EXPECT_TRUE((**received->value).room_changes.contains(room));
  EXPECT_FALSE(service->room_cache()->room(room));
  EXPECT_FALSE(state->room(room));
  // A room the client does not know is not made up by a local change.
  runtime::block_on(service->record_local(room, set_left));
  EXPECT_FALSE(changes.try_next());
  EXPECT_FALSE(state->room(room));
}
