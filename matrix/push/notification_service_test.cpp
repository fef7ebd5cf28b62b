// The carrying side of notifications over real stores: sync's apply step makes the changes, the
// delivery task turns them into handler calls. (Against the real homeserver: tests/notify.)
#include "matrix/push/notification_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/room/members.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/apply.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"

namespace matrix::push {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string alice = "@alice:example.org";
const std::string bob = "@bob:example.org";
const std::string room_id = "!r:example.org";

json member(const std::string& user, const std::string& name) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"sender", user}, {"event_id", "$m" + name},
          {"content", {{"membership", "join"}, {"displayname", name}}}};
}
json text(const std::string& id, const std::string& body) {
  return {{"type", "m.room.message"}, {"sender", bob}, {"event_id", id}, {"origin_server_ts", 1},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}
json reaction(const std::string& id) {
  return {{"type", "m.reaction"}, {"sender", bob}, {"event_id", id}, {"origin_server_ts", 1},
          {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$new"}, {"key", "👍"}}}}}};
}

// What the handlers were called with.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, NotificationRoom>> seen;  // handler name + event id, room

  NotificationHandler handler(std::string name) {
    return [this, name](Notification n, NotificationRoom room, std::shared_ptr<Client>) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(name + " " + n.event.value("event_id", ""), std::move(room));
      }
      changed.notify_all();
      co_return;
    };
  }
  bool wait_for(const std::string& call) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] {
      for (auto& [c, room] : seen)
        if (c == call) return true;
      return false;
    });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [c, room] : seen) out.push_back(c);
    return out;
  }
};

// Counts the call in `entered`, then calls `next` once `released` is set, polling without
// holding a thread.
boost::asio::awaitable<void> after_release(std::atomic<int>* entered, const std::atomic<bool>* released,
                                           NotificationHandler next, Notification n, NotificationRoom room,
                                           std::shared_ptr<Client> client) {
  ++*entered;
  auto executor = co_await boost::asio::this_coro::executor;
  while (!released->load()) {
    boost::asio::steady_timer pause(executor, 5ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_await next(std::move(n), std::move(room), std::move(client));
}

class NotificationDelivery : public ::testing::Test {
 protected:
  NotificationDelivery() {
    std::string tmpl = (fs::temp_directory_path() / "velto-notify-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    stores_ = std::make_shared<store::AccountStores>();
    stores_->state = std::make_shared<store::StateStore>(dir_ / store::StateStore::file_name, "pass");
    stores_->event_cache = std::make_shared<store::EventCacheStore>(dir_ / store::EventCacheStore::file_name, "pass");
    client_ = Client::create(runtime::worker(), core::Url::parse("http://127.0.0.1:9"));
    client_->set_extension(stores_);
    // Never started: the test applies responses itself and hands their changes over.
    auto never = [](json, std::optional<std::string>, std::chrono::milliseconds) -> boost::asio::awaitable<json> {
      throw std::runtime_error("not used");
      co_return json();
    };
    sync_ = sync::SyncService::create(never, alice, stores_->state, stores_->event_cache, {}, cache_);
    client_->set_extension(sync_);
    task_ = runtime::spawn(deliver_notifications(client_, changes_.subscribe()));
  }
  ~NotificationDelivery() override {
    task_.abort();
    client_.reset();
    sync_.reset();
    stores_.reset();
    fs::remove_all(dir_);
  }

  void deliver(const json& response) {
    auto changes = sync::apply_sync_response(sync::parse_sync_response(response), alice, *cache_, *stores_->state,
                                             *stores_->event_cache);
    changes_.send(std::make_shared<const sync::SyncChanges>(std::move(changes)));
  }
  static json room_update(bool initial, std::vector<json> timeline, const std::string& id = room_id) {
    json room = {{"timeline", timeline}, {"joined_count", 2}};
    if (initial) {
      room["initial"] = true;
      room["name"] = "Plans";
      room["required_state"] = {member(alice, "Alice"), member(bob, "Bob"),
                                {{"type", "m.room.create"}, {"state_key", ""}, {"sender", bob}, {"content", json::object()}}};
    }
    static int pos = 0;
    return {{"pos", std::to_string(++pos)}, {"rooms", {{id, room}}}};
  }

  fs::path dir_;
  std::shared_ptr<store::AccountStores> stores_;
  std::shared_ptr<sync::RoomCache> cache_ = sync::RoomCache::empty();
  std::shared_ptr<Client> client_;
  std::shared_ptr<sync::SyncService> sync_;
  runtime::Broadcast<std::shared_ptr<const sync::SyncChanges>> changes_{16};
  runtime::TaskHandle task_;
  Calls calls_;
};

TEST_F(NotificationDelivery, NewsOfKnownRoomsReachEveryHandlerWithTheRoom) {
  auto first = register_notification_handler(*client_, calls_.handler("first"));
  register_notification_handler(*client_, calls_.handler("second"));

  // The room as the server first sends it: its recent history raises nothing.
  deliver(room_update(true, {text("$old", "from before")}));
  // Then something new, next to a reaction the rules keep quiet.
  deliver(room_update(false, {text("$new", "fresh"), reaction("$react")}));
  ASSERT_TRUE(calls_.wait_for("first $new"));
  ASSERT_TRUE(calls_.wait_for("second $new"));
  {
    std::lock_guard lock(calls_.mutex);
    const NotificationRoom& room = calls_.seen.front().second;
    EXPECT_EQ(room.room_id, room_id);
    EXPECT_EQ(room.own_user_id, alice);
    EXPECT_EQ(room.info.name, "Plans");
    auto sender = room::member(room.state, bob);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->display_name, "Bob");
  }

  // A handler removed is called no more; the other one still is.
  remove_notification_handler(*client_, first);
  deliver(room_update(false, {text("$later", "again")}));
  ASSERT_TRUE(calls_.wait_for("second $later"));
  // One more response: it is looked at only once every handler call for the last one finished.
  deliver(room_update(false, {text("$final", "done")}));
  ASSERT_TRUE(calls_.wait_for("second $final"));
  auto names = calls_.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first $new", "second $final", "second $later", "second $new"}));
}

TEST_F(NotificationDelivery, ResponsesDroppedWhileTheHandlersWereBusyStillNotifyOnceEach) {
  std::atomic<int> entered{0};
  std::atomic<bool> released{false};
  register_notification_handler(*client_, [&entered, &released, next = calls_.handler("h")](
                                              Notification n, NotificationRoom room, std::shared_ptr<Client> client) {
    return after_release(&entered, &released, next, std::move(n), std::move(room), std::move(client));
  });
  deliver(room_update(true, {text("$old", "from before")}));
  deliver(room_update(false, {text("$m0", "first")}));
  for (auto until = std::chrono::steady_clock::now() + 10s; entered == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(entered, 1);
  // While the handler of $m0 holds the delivery up, more responses come than the stream keeps.
  // Among the dropped ones, a room the delivery never saw: the user joins it after a message
  // written before, and then gets two more.
  const std::string party = "!party:example.org";
  json joined = member(alice, "Alice");
  joined["event_id"] = "$party-join";
  joined["origin_server_ts"] = 2;
  const int more = 24;
  for (int i = 1; i <= more; ++i) {
    deliver(room_update(false, {text("$m" + std::to_string(i), "next")}));
    if (i == 2) deliver(room_update(true, {text("$p-old", "before the join"), joined}, party));
    if (i == 4 || i == 6) deliver(room_update(false, {text("$p" + std::to_string(i), "news")}, party));
  }
  released = true;
  deliver(room_update(false, {text("$end", "last")}));
  ASSERT_TRUE(calls_.wait_for("h $end"));
  // The handlers of one response all finish before the next is looked at: once this one is
  // through, so is everything before it.
  deliver(room_update(false, {text("$after", "after")}));
  ASSERT_TRUE(calls_.wait_for("h $after"));
  auto names = calls_.names();
  for (int i = 0; i <= more; ++i)
    EXPECT_EQ(std::count(names.begin(), names.end(), "h $m" + std::to_string(i)), 1) << "$m" << i;
  EXPECT_EQ(std::count(names.begin(), names.end(), "h $old"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "h $p4"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "h $p6"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "h $p-old"), 0);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(more + 5));
}

}  // namespace
}  // namespace matrix::push
