/*
 * Drives an engine inside the test process and gives tests a blocking way to use it. Commands go
 * through the dispatcher and their answers return through a promise, while the engine's events
 * land in a recorder whose mutex covers both writing and reading. Waiting for a timeline means
 * polling that record. An engine must be started before any command is sent, and stopping logs
 * out, drops the engine and deletes its folder, in that order.
 */
#include "tests/support/app_session.hpp"

#include <future>
#include <thread>

#include "runtime/executor.hpp"
#include "src/core/session.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/commands.hpp"

namespace velto::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Parsing happens under the lock, and the caller gets copies that later events cannot change.
std::vector<json> LockedApp::payloads(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [n, payload] : events)
    if (n == name) out.push_back(json::parse(payload));
  return out;
}

std::optional<std::string> LockedApp::last_text(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

// The base class does the recording; the lock keeps the list from growing while a reader walks it.
void LockedApp::emit_to_pages(std::string_view event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  RecordingApp::emit_to_pages(event, payload_json);
}

void quit_session(Engine& engine) {
  runtime::block_on([](Engine& e) -> runtime::awaitable<void> {
    std::shared_ptr<EngineSession> session;
    {
      auto guard = co_await e.session_lock.write();
      // The slot is emptied under the write lock, but the session is stopped after the lock is
      // released, so others can use the slot meanwhile. A second call finds null and does nothing.
      session = std::exchange(e.session, nullptr);
    }
    if (session) co_await stop_session(*session);
  }(engine));
}

json api_call(const std::shared_ptr<matrix::Client>& client, matrix::core::Method method, std::vector<std::string> path,
              json body) {
  matrix::core::ApiRequest request;
  request.method = method;
  request.path = std::move(path);
  // The default argument is an empty object, not null, so a call that names no body still sends
  // {}.
  if (!body.is_null()) request.body = std::move(body);
  return runtime::block_on(client->request(std::move(request)));
}

std::shared_ptr<matrix::Client> api_client(const std::string& homeserver, const matrix::testing::TestUser& user) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  // Uses the device id and token the account already has, so no password login takes place.
  client->restore_session({matrix::UserId::parse(user.user_id), matrix::DeviceId::parse(user.device_id),
                           user.access_token, std::nullopt});
  return client;
}

// With the name "bob" the user is "bob_" plus a random suffix and the password is "pw bob",
// without the suffix.
json peer_login(PeerProcess& peer, const std::string& homeserver, const std::string& name) {
  return peer.call("login", {{"base_url", homeserver},
                             {"user", name + "_" + matrix::testing::random_suffix()},
                             {"password", "pw " + name}});
}

void AppSession::start(const std::string& hs, const std::string& label) {
  homeserver = hs;
  set_credential_store(std::make_shared<NoCredentialStore>());
  // The random suffix keeps parallel or repeated runs of one label out of each other's folder.
  data_dir = std::filesystem::temp_directory_path() / ("velto-" + label + "-" + matrix::testing::random_suffix());
  engine = engine_new(&app, data_dir);
}

// Does nothing without an engine, so it may run twice, as when TearDown and then the destructor
// call it.
void AppSession::stop() {
  if (!engine) return;
  call("logout");  // answers "not signed in" when no session is on
  engine.reset();
  std::error_code ec;
  // The error_code form does not throw when removal fails, which matters because the destructor
  // runs this too.
  std::filesystem::remove_all(data_dir, ec);
}

Answer AppSession::call(const std::string& name, json payload, std::chrono::seconds limit) {
  // Shared: a call that timed out may still be answered later, after this frame is gone.
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  // The callback may answer only once, since a second set_value on the same promise throws.
  bool handled = dispatch(app, engine, CommandCall{name, std::move(payload)},
                          [answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
  // An unknown command is answered here at once, without waiting for the limit.
  if (!handled) return {false, "Command " + name + " not found"};
  if (future.wait_for(limit) != std::future_status::ready) return {false, "timed out"};
  return future.get();
}

matrix::testing::TestUser AppSession::new_user(const std::string& prefix, bool with_device) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  return runtime::block_on(matrix::testing::register_user(client->http(), client->homeserver(), prefix, with_device));
}

std::string AppSession::sign_in(const matrix::testing::TestUser& user) {
  auto in = call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", user.password}});
  // A failed sign-in is recorded but does not end the test, and the user id is returned either
  // way.
  EXPECT_TRUE(in.ok) << in.text;
  return user.user_id;
}

std::shared_ptr<matrix::Client> AppSession::client() { return runtime::block_on(current_client(*engine)); }

void AppSession::join(const std::string& room_id) {
  api_call(client(), matrix::core::Method::post, {"_matrix", "client", "v3", "join", room_id});
}

// Any error is retried, so arguments that can never work cost about 20 s of pauses (100 times 200
// ms) plus the calls themselves. The last error is then returned.
Answer AppSession::open_view(const json& args) {
  Answer opened;
  for (int i = 0; i < 100 && !opened.ok; ++i) {
    opened = call("open_view", args);
    if (!opened.ok) std::this_thread::sleep_for(200ms);
  }
  return opened;
}

json AppSession::wait_items(const std::string& view_id, const std::function<bool(const json&)>& check,
                            std::chrono::seconds limit) {
  auto newest = [&]() -> std::optional<json> {
    auto lists = app.payloads("timeline");
    // The list is a local copy, so moving the items out of it leaves the record intact.
    for (auto it = lists.rbegin(); it != lists.rend(); ++it)
      if ((*it)["viewId"] == view_id) return std::move((*it)["items"]);
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the newest list is checked, every 50 ms. A state that a newer list replaces between two
    // polls is missed, so the check should describe a lasting state.
    if (auto items = newest(); items && check(*items)) return *items;
    std::this_thread::sleep_for(50ms);
  }
  // Read afresh, so it may be newer than the last list checked; it is an empty array if the view
  // never sent one.
  auto last = newest().value_or(json::array());
  // What the view showed instead says why (an undecryptable message, a missing item); a long list
  // is cut short.
  std::string shown = last.dump(-1, ' ', false, json::error_handler_t::replace);
  if (shown.size() > 4000) shown = shown.substr(0, 4000) + "...";
  ADD_FAILURE() << "no matching timeline for " << view_id << "; the newest list: " << shown;
  return last;
}

// The pointer leads into the given list, so that list must outlive it; passing a temporary leaves
// it dangling.
const json* item_by_event(const json& items, const std::string& event_id) {
  for (const auto& item : items)
    if (const auto it = item.find("eventId"); it != item.end() && *it == event_id) return &item;
  return nullptr;
}

void HomeserverTest::SetUp() {
  auto hs = matrix::testing::test_homeserver();
  // The skip returns from SetUp before an engine exists, and stop() in TearDown then has nothing
  // to do.
  if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  start(*hs, ::testing::UnitTest::GetInstance()->current_test_suite()->name());
}

}  // namespace velto::testing
