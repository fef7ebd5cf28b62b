#include "src/timeline/typing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "matrix/client.hpp"
#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "matrix/sync/testing/scripted_sync.hpp"
#include "matrix/timeline/typing.hpp"
#include "runtime/executor.hpp"
#include "src/lib/test_app.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMe = "@me:example.org";
constexpr const char* kRoom = "!room:example.org";

// A sync answer in which the room's typing users are `users`.
json typing_answer(int n, std::vector<std::string> users) {
  json typing{{"type", "m.typing"}, {"content", {{"user_ids", std::move(users)}}}};
  return {{"pos", "p" + std::to_string(n)}, {"extensions", {{"typing", {{"rooms", {{kRoom, typing}}}}}}}};
}

// Records "typing" events; the first one is held (as a busy page would hold it) until released.
class SlowPage : public testing::RecordingApp {
 public:
  // The events so far, once `done` holds for them (or after 10 s).
  template <typename F>
  std::vector<json> wait_until(F done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return done(received_); });
    return received_;
  }
  std::vector<json> wait_for(std::size_t count) {
    return wait_until([count](const std::vector<json>& r) { return r.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload) override {
    if (event != "typing") return;
    std::unique_lock lock(mutex_);
    received_.push_back(json::parse(payload));
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> received_;
  bool released_ = false;
};

class TypingWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_ = std::make_shared<matrix::store::AccountStores>(
        matrix::store::AccountStores::open(dir_.path(), "typing-test-passphrase-typing-test-passphrase"));
    client_ = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
    client_->restore_session({matrix::UserId::parse(kMe), matrix::DeviceId::parse("TYPINGTEST"), "token", std::nullopt});
    client_->set_extension(stores_);
    sync_ = matrix::sync::SyncService::create(server_.transport(), kMe, stores_->state, stores_->event_cache);
    client_->set_extension(sync_);
  }
  void TearDown() override {
    // The watcher may still be inside the page's emit on a worker thread: it ends before the
    // page it holds does.
    page_.release();
    watcher_.abort();
    runtime::block_on(watcher_.join());
    runtime::block_on(sync_->stop());
  }

  matrix::testing::TempDir dir_{"velto-typing"};
  matrix::testing::ScriptedSync server_;
  std::shared_ptr<matrix::store::AccountStores> stores_;
  std::shared_ptr<matrix::Client> client_;
  std::shared_ptr<matrix::sync::SyncService> sync_;
  SlowPage page_;
  runtime::TaskHandle watcher_;
};

// Every list is complete, so a watcher that fell behind shows the room's list as it is then, and
// goes on with the lists after it.
TEST_F(TypingWatcherTest, FallingBehindSkipsToTheCurrentListAndKeepsFollowing) {
  SlowPage& page = page_;
  watcher_ = start_typing_watcher(&page, client_, kRoom);
  // Sees every list as it is published, to know when all of them have reached the watcher's queue.
  auto lists = matrix::timeline::TypingUsers::for_client(client_)->subscribe(kRoom);
  runtime::block_on(sync_->start());

  server_.push(typing_answer(0, {"@first:example.org"}));
  ASSERT_EQ(page.wait_for(1).size(), 1u) << "the first list is being shown";
  // More lists than the watcher's queue holds, while the page is still busy with the first one.
  const int more = static_cast<int>(matrix::timeline::TypingUsers::stream_capacity) + 4;
  for (int i = 1; i <= more; ++i) server_.push(typing_answer(i, {"@u" + std::to_string(i) + ":example.org"}));
  std::string last_seen;
  while (last_seen != "@u" + std::to_string(more) + ":example.org") {
    auto received = runtime::block_on(lists.next());
    ASSERT_EQ(received.status, runtime::StreamStatus::item);
    last_seen = (*received.value)->empty() ? "" : (*received.value)->front();
  }
  page.release();

  auto shown = page.wait_for(2);
  ASSERT_GE(shown.size(), 2u) << "the watcher ended when it fell behind";
  EXPECT_EQ(shown[1], (json{{"roomId", kRoom}, {"users", {"u" + std::to_string(more)}}}))
      << "it goes on from the room's list at that moment, not from a stale one";

  // Still following: a later list shows too.
  server_.push(typing_answer(more + 1, {"@after:example.org"}));
  const json later{{"roomId", kRoom}, {"users", {"after"}}};
  shown = page.wait_until([&](const std::vector<json>& r) { return !r.empty() && r.back() == later; });
  const bool after = !shown.empty() && shown.back() == later;
  EXPECT_TRUE(after) << "no list after the lag was shown";
}

}  // namespace
}  // namespace velto
