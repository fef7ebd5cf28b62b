#pragma once
// The application as the page drives it, for the homeserver tests: an engine over a fresh data
// folder, commands sent through the dispatcher, the events it sends to the page recorded, and the
// few steps every such test starts with (a new account, sign-in, a room joined and open as a view).
//
//   class SendTest : public velto::testing::HomeserverTest {};
//   TEST_F(SendTest, Something) {
//     const std::string me = sign_in();
//     PeerProcess bob;
//     peer_login(bob, homeserver, "bob");
//     ...
//     auto answer = call("send_message", {...});
//   }
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "src/core/no_credential_store.hpp"
#include "src/core/engine.hpp"
#include "src/lib/test_app.hpp"
#include "tests/support/peer/peer_process.hpp"

namespace velto::testing {

// Records the page's events, which the engine sends from its own threads.
class LockedApp : public RecordingApp {
 public:
  // The payloads of the events named `name`, oldest first.
  std::vector<nlohmann::json> payloads(const std::string& name);
  // The newest payload of `name` as it was sent.
  std::optional<std::string> last_text(const std::string& name);

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload_json) override;

 private:
  std::mutex mutex_;
};

// Empties the engine's slot without signing out and stops the session's work, as quitting the
// program does; the account's stored record and store stay for the next start.
void quit_session(Engine& engine);

// A command's answer: its text is the result's JSON, or the error text.
struct Answer {
  bool ok = false;
  std::string text;
  nlohmann::json value() const { return nlohmann::json::parse(text); }
  bool operator==(const Answer&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.ok ? "ok: " : "error: ") << a.text;
  }
};

// One request to the client-server API through `client`, answered with its JSON; a null body
// sends none.
nlohmann::json api_call(const std::shared_ptr<matrix::Client>& client, matrix::core::Method method,
                        std::vector<std::string> path, nlohmann::json body = nlohmann::json::object());

// A client of our library signed in as `user` (registered with its own device).
std::shared_ptr<matrix::Client> api_client(const std::string& homeserver, const matrix::testing::TestUser& user);

// Signs the peer in as a new account "<name>_<random>"; answers what its login answered
// (user_id, device_id).
nlohmann::json peer_login(PeerProcess& peer, const std::string& homeserver, const std::string& name);

// An engine over a fresh data folder, driven through the command dispatcher.
class AppSession {
 public:
  AppSession() = default;
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;
  ~AppSession() { stop(); }

  // Starts the engine for `homeserver`; `label` names the data folder.
  void start(const std::string& homeserver, const std::string& label);
  // Signs out (when a session is on), ends the engine and removes the data folder.
  void stop();

  // Sends a command as the page does and waits for its answer.
  Answer call(const std::string& name, nlohmann::json payload = nlohmann::json::object(),
              std::chrono::seconds limit = std::chrono::seconds(120));

  // A new account on the homeserver; `with_device` also signs it in on a device of its own.
  matrix::testing::TestUser new_user(const std::string& prefix = "velto", bool with_device = false);
  // Signs in through the page's command; answers the user id.
  std::string sign_in(const matrix::testing::TestUser& user);
  std::string sign_in() { return sign_in(new_user()); }

  // The signed-in session's client.
  std::shared_ptr<matrix::Client> client();
  void join(const std::string& room_id);
  // Opens a view, asking again until its room has synced to us.
  Answer open_view(const nlohmann::json& args);
  // The newest item list of a view once it satisfies `check` (a test failure and the newest list
  // after `limit`).
  nlohmann::json wait_items(const std::string& view_id, const std::function<bool(const nlohmann::json&)>& check,
                            std::chrono::seconds limit = std::chrono::seconds(60));

  std::string homeserver;
  LockedApp app;
  std::filesystem::path data_dir;
  std::shared_ptr<Engine> engine;
};

// The item of a view's list that shows the event `event_id`, or none. Only message items carry an
// event id (day dividers, state lines and markers have none), so the key is looked up, never
// assumed: reading a missing key of a const JSON object reads past the object.
const nlohmann::json* item_by_event(const nlohmann::json& items, const std::string& event_id);

// A test against the homeserver named by VELTO_TEST_HOMESERVER (skipped without one), with the
// application started afresh for each case.
class HomeserverTest : public ::testing::Test, public AppSession {
 protected:
  void SetUp() override;
  void TearDown() override { stop(); }
};

}  // namespace velto::testing
