/*
 * Runs the view functions against a real client and on-disk stores, with no server behind them.
 * The fixture applies a hand-written sync response to the stores and then places a session in the
 * engine. The tests run coroutines to completion with block_on and check the recorded "timeline"
 * payloads, the text of thrown errors and the number of typing handles kept on the session.
 * Payloads come from background tasks as well as from the call itself, so tests wait for a number
 * of them before looking.
 */
#include "src/timeline/views.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "matrix/client.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/apply.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/lib/test_app.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMe = "@me:example.org";
constexpr const char* kRoom = "!room:example.org";

// Records "timeline" events from the view tasks' threads and lets the test wait for them.
class TimelineEvents : public testing::RecordingApp {
 public:
  // The payloads received so far for `view_id`, once there are at least `count` (or after 10 s).
  std::vector<json> wait_for(const std::string& view_id, std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate counts only this view's payloads, so events of other views do not end the
    // wait. A timeout is not reported: callers get what has arrived and must check the size
    // themselves. A count of 0 returns a snapshot at once.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return of_view(view_id).size() >= count; });
    return of_view(view_id);
  }

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload) override {
    if (event != "timeline") return;
    std::lock_guard lock(mutex_);
    received_.push_back(json::parse(payload));
    changed_.notify_all();
  }

 private:
  // Must be called with mutex_ held. It takes no lock itself, since wait_for already owns this
  // non-recursive mutex when it calls it.
  std::vector<json> of_view(const std::string& view_id) const {
    std::vector<json> out;
    for (const auto& p : received_)
      if (p["viewId"] == view_id) out.push_back(p);
    return out;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> received_;
};

// The number makes both the event id and the time distinct: 2 gives "$s2" at 1'700'000'000'002,
// which is earlier than the first message at 1'700'000'001'000.
json state_event(std::string type, std::string key, json content, int n) {
  return {{"type", std::move(type)}, {"state_key", std::move(key)}, {"sender", kMe},
          {"event_id", "$s" + std::to_string(n)}, {"origin_server_ts", 1'700'000'000'000 + n},
          {"content", std::move(content)}};
}

// A signed-in session whose stores hold one room with three messages, as a sync left them; its
// homeserver address answers nothing, so views draw only what the stores hold.
class ViewRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velto-views-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "account");
    auto stores = std::make_shared<matrix::store::AccountStores>(
        matrix::store::AccountStores::open(dir_ / "account", "views-test-passphrase-views-test-passphrase"));
    // Ids "$m0" to "$m2" with times one millisecond apart give the messages a definite order,
    // which the tests compare exactly.
    json timeline = json::array();
    for (int i = 0; i < 3; ++i)
      timeline.push_back({{"type", "m.room.message"}, {"sender", kMe}, {"event_id", "$m" + std::to_string(i)},
                          {"origin_server_ts", 1'700'000'001'000 + i},
                          {"content", {{"msgtype", "m.text"}, {"body", "message " + std::to_string(i)}}}});
    json room{{"timeline", timeline},
              {"limited", false},
              {"joined_count", 1},
              {"initial", true},
              {"required_state",
               {state_event("m.room.create", "", {{"room_version", "10"}, {"creator", kMe}}, 1),
                state_event("m.room.member", kMe, {{"membership", "join"}}, 2)}}};
    // This cache serves only to apply the response; what outlasts the set-up is the content
    // written to the stores.
    auto cache = matrix::sync::RoomCache::empty();
    matrix::sync::apply_sync_response(
        matrix::sync::parse_sync_response(json{{"pos", "p0"}, {"rooms", {{kRoom, std::move(room)}}}}), kMe, *cache,
        *stores->state, *stores->event_cache);

    auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
    client->restore_session({matrix::UserId::parse(kMe), matrix::DeviceId::parse("VIEWTEST"), "token", std::nullopt});
    // The client gets the very stores filled above, which is how a view finds the room and its
    // messages.
    client->set_extension(stores);
    session_ = std::make_shared<EngineSession>();
    session_->client = client;
    engine_ = engine_new(&app_, dir_);
    sign_in(session_);
  }
  // Tasks are stopped first, while the app they emit to and the stores they may read still exist.
  // Removing the directory with an error code keeps a failed clean-up from throwing.
  void TearDown() override {
    runtime::block_on(stop_conversation_tasks(*session_));
    sign_in(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the engine's session under its write lock; passing nullptr signs out. The coroutine
  // lambda captures nothing and takes its data as parameters, because those live in the coroutine
  // frame while captures would live in the closure object.
  void sign_in(std::shared_ptr<EngineSession> session) {
    runtime::block_on([](Engine& e, std::shared_ptr<EngineSession> s) -> runtime::awaitable<void> {
      auto guard = co_await e.session_lock.write();
      e.session = std::move(s);
    }(*engine_, std::move(session)));
  }
  // An empty result means that the task finished without throwing.
  std::string error_of(runtime::awaitable<void> task) {
    try {
      runtime::block_on(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Drops the timeline that find_view returns, so the call fits error_of. On success it has the
  // same side effect as find_view: a bare room id ends up open.
  std::string find_error(std::string view_id) {
    return error_of([](Engine& e, std::string id) -> runtime::awaitable<void> {
      co_await find_view(e, std::move(id));
    }(*engine_, std::move(view_id)));
  }
  // Counts stored handles, not running tasks; an id without an entry gives 0.
  std::size_t typing_handles(const std::string& view_id) {
    return runtime::block_on([](EngineSession& s, std::string id) -> runtime::awaitable<std::size_t> {
      auto guard = co_await s.typing_map.mutex.lock();
      auto it = s.typing_map.value.find(id);
      co_return it == s.typing_map.value.end() ? 0 : it->second.size();
    }(*session_, view_id));
  }
  // Keeps only the text of items of kind "message", so other items in the list do not affect
  // comparisons.
  static std::vector<std::string> bodies(const json& payload) {
    std::vector<std::string> out;
    for (const auto& item : payload["items"])
      if (item["kind"] == "message") out.push_back(item["body"]["text"]);
    return out;
  }

  fs::path dir_;
  // Declared before engine_, which is given its address, so it is destroyed after the engine.
  TimelineEvents app_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<EngineSession> session_;
};

TEST_F(ViewRegistryTest, OpenSendsTheListAndAnOpenViewIsOnlyAnnouncedAgain) {
  runtime::block_on(open_view(*engine_, kRoom, kRoom, "live", std::nullopt));
  auto first = app_.wait_for(kRoom, 1);
  // The item task may send more than one list, so at least one is required here and the latest is
  // compared.
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(bodies(first.back()), (std::vector<std::string>{"message 0", "message 1", "message 2"}));
  EXPECT_EQ(typing_handles(kRoom), 1u);

  // Another kind, room and target change nothing: one more event with the current list.
  const auto before = app_.wait_for(kRoom, 0).size();
  // "!other:example.org" is in no store, yet no error results: the open view is found before any
  // room is looked up.
  runtime::block_on(open_view(*engine_, kRoom, "!other:example.org", "thread", std::string("$m0")));
  auto again = app_.wait_for(kRoom, before + 1);
  ASSERT_EQ(again.size(), before + 1);
  EXPECT_EQ(bodies(again.back()), bodies(first.back()));
  EXPECT_EQ(typing_handles(kRoom), 1u);
}

TEST_F(ViewRegistryTest, CloseStopsTheTypingWatcherAndAReopenHasOne) {
  runtime::block_on(open_view(*engine_, kRoom, kRoom, "live", std::nullopt));
  runtime::block_on(close_view(*engine_, kRoom));
  EXPECT_EQ(typing_handles(kRoom), 0u);
  // The bare room id would not do for this check, since find_view would open it again and add a
  // typing watcher.
  EXPECT_EQ(find_error(kRoom + std::string("|pinned")), "This conversation isn't open");
  runtime::block_on(close_view(*engine_, kRoom));  // not open: nothing happens
  runtime::block_on(open_view(*engine_, kRoom, kRoom, "live", std::nullopt));
  EXPECT_EQ(typing_handles(kRoom), 1u);
}

TEST_F(ViewRegistryTest, FindViewOpensABareRoomIdAndRefusesEverythingElse) {
  struct Case {
    std::string view_id, error;
  };
  // The first three ids fail the bare room id check: one is empty, one lacks the leading "!" and
  // one contains "|". The last has the right form, so it reaches open_view and fails in the room
  // lookup, hence the different text.
  for (const auto& c : std::vector<Case>{{"", "This conversation isn't open"},
                                         {"room-without-sigil", "This conversation isn't open"},
                                         {kRoom + std::string("|event|$m1"), "This conversation isn't open"},
                                         {"!unknown:example.org", "Unknown room"}}) {
    SCOPED_TRACE(c.view_id);
    EXPECT_EQ(find_error(c.view_id), c.error);
  }
  // A known room that is not open becomes its live view: items and typing watcher included.
  EXPECT_EQ(find_error(kRoom), "");
  EXPECT_FALSE(app_.wait_for(kRoom, 1).empty());
  EXPECT_EQ(typing_handles(kRoom), 1u);
}

TEST_F(ViewRegistryTest, FailedOpensRegisterNothingAndTheRoomIsCheckedFirst) {
  const std::string thread_view = kRoom + std::string("|thread|");
  EXPECT_EQ(error_of(open_view(*engine_, thread_view, kRoom, "thread", std::nullopt)), "no thread root");
  // The failed open left no entry, and an id containing "|" is never opened on demand, so the
  // lookup has to fail.
  EXPECT_EQ(find_error(thread_view), "This conversation isn't open");
  EXPECT_EQ(error_of(open_view(*engine_, "x", kRoom, "event", std::nullopt)), "no event");
  // The target is missing here as well, so getting the room's error shows which check runs first.
  EXPECT_EQ(error_of(open_view(*engine_, "x", "!unknown:example.org", "event", std::nullopt)), "Unknown room");
  // A kind that only looks like "live" gets no typing watcher.
  runtime::block_on(open_view(*engine_, kRoom, kRoom, "Live", std::nullopt));
  EXPECT_FALSE(app_.wait_for(kRoom, 1).empty());
  EXPECT_EQ(typing_handles(kRoom), 0u);
}

// Only the engine lets go of the session; session_ keeps it alive. Both calls then fail to get a
// current session: open passes the error on, while close swallows it.
TEST_F(ViewRegistryTest, SignedOutOpenFailsAndCloseAnswersNothing) {
  sign_in(nullptr);
  EXPECT_EQ(error_of(open_view(*engine_, kRoom, kRoom, "live", std::nullopt)), "not signed in");
  EXPECT_EQ(error_of(close_view(*engine_, kRoom)), "");
  sign_in(session_);
}

}  // namespace
}  // namespace velto
