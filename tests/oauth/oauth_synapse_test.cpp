// Browser sign-in through the command dispatcher against the real homeserver, which delegates its
// authentication to the test authorization server (tests/support/oauth). The desktop's default
// browser is the test browser, registered in this process's private XDG folders: it follows the
// authorization URL through the server's redirect to the program's loopback listener.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix/auth/loopback.hpp"
#include "matrix/client.hpp"
#include "matrix/sync/sync_service.hpp"
#include "matrix/core/api.hpp"
#include "matrix/core/http.hpp"
#include "runtime/executor.hpp"
#include "src/core/account_store.hpp"
#include "src/core/browser_sign_in.hpp"
#include "src/core/engine.hpp"
#include "src/core/no_credential_store.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/test_app.hpp"
#include "tests/support/app_session.hpp"

namespace velto {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The private desktop: set before anything asks GLib where the user's folders are.
const fs::path desktop_dir = [] {
  auto dir = fs::temp_directory_path() / ("velto-oauth-desktop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("VELTO_TEST_BROWSER_LOG", (dir / "browser.log").c_str(), 1);
  std::string install = std::string("\"") + VELTO_OAUTH_SUPPORT_DIR + "/install-browser.sh\" \"" +
                        (dir / "data").string() + "\" \"" + (dir / "config").string() + "\"";
  if (std::system(install.c_str()) != 0) std::abort();
  return dir;
}();
struct RemoveDesktop {
  ~RemoveDesktop() {
    std::error_code ignored;
    fs::remove_all(desktop_dir, ignored);
  }
} remove_desktop;

// Opens URLs the way the desktop does: with its default handler.
class DesktopApp : public testing::RecordingApp {
 public:
  void open_url(std::string url, shell::Done done) override {
    GError* error = nullptr;
    opened_urls.push_back(url);
    if (!launch) {
      done(std::nullopt);  // a browser that opens and is never used
      return;
    }
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      done(std::nullopt);
      return;
    }
    std::string text = error ? error->message : "could not open the browser";
    if (error) g_error_free(error);
    done(text);
  }
  std::vector<std::string> opened_urls;
  bool launch = true;
};

struct Answer {
  bool ok;
  std::string text;
};

// The browser's record of the page it was shown last; it writes it once the page has arrived,
// which may be a moment after the command has answered.
json last_browser_page() {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(desktop_dir / "browser.log");
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    if (!last.empty()) return json::parse(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return json();
}

class OAuthSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* hs = std::getenv("VELTO_TEST_OAUTH_HOMESERVER");
    const char* as = std::getenv("VELTO_TEST_OAUTH_SERVER");
    if (!hs || !*hs || !as || !*as)
      GTEST_SKIP() << "VELTO_TEST_OAUTH_HOMESERVER and VELTO_TEST_OAUTH_SERVER are not set";
    homeserver = hs;
    auth_server = as;
    set_credential_store(std::make_shared<testing::NoCredentialStore>());
    data_dir = fs::temp_directory_path() / ("velto-oauth-" + random_token());
    engine = engine_new(&app, data_dir);
    configure({{"mode", "approve"}, {"accessTokenLifetime", 3600}});
    fs::remove(desktop_dir / "browser.log");
  }
  void TearDown() override {
    if (engine) call("logout");
    engine.reset();
    if (!auth_server.empty()) configure({{"mode", "approve"}, {"accessTokenLifetime", 3600}});
    fs::remove_all(data_dir);
  }

  Answer call(const std::string& name, json payload = json::object(), std::shared_ptr<Engine> on = nullptr) {
    std::promise<Answer> answer;
    bool handled = dispatch(app, on ? on : engine, CommandCall{name, payload},
                            [&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
    if (!handled) return {false, "Command " + name + " not found"};
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return {false, "timed out"};
    return future.get();
  }

  // A request to the authorization server's test controls, or any URL with a bearer token.
  matrix::core::HttpResponse http_call(matrix::core::Method method, const std::string& url, std::string body = {},
                                       std::optional<std::string> token = std::nullopt) {
    auto parsed = matrix::core::Url::parse(url);
    matrix::core::HttpRequest request;
    request.method = method;
    request.target = parsed.path.empty() ? "/" : parsed.path;
    request.url = parsed;
    request.repeat = matrix::core::Repeat::never;
    if (!body.empty()) {
      request.body = std::move(body);
      request.content_type = "application/json";
    }
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    return runtime::block_on(http->send(std::move(request)));
  }
  void configure(const json& settings) {
    auto answer = http_call(matrix::core::Method::post, auth_server + "/_test/config", settings.dump());
    ASSERT_EQ(answer.status, 200u) << answer.body;
  }
  json server_state() { return json::parse(http_call(matrix::core::Method::get, auth_server + "/_test/state").body); }

  std::optional<StoredSession> stored() { return load_stored_session(engine->session_path); }

  DesktopApp app;
  std::string homeserver, auth_server;
  fs::path data_dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<matrix::core::HttpClient> http = matrix::core::HttpClient::create(runtime::worker());
};

TEST_F(OAuthSignInTest, SignInRestoreRenewalAndSignOut) {
  auto found = call("discover", {{"server", homeserver}});
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(json::parse(found.text)["oauth"], true);

  // Short-lived access tokens: the session has to renew them while it runs.
  configure({{"accessTokenLifetime", 4}});
  auto signed_in = call("login_oauth", {{"server", homeserver}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;
  auto profile = json::parse(signed_in.text);
  const std::string user_id = profile["userId"];
  const std::string device_id = profile["deviceId"];
  EXPECT_EQ(user_id.rfind("@oauth-user-", 0), 0u) << user_id;
  EXPECT_EQ(device_id.size(), 10u);

  // The browser got its page once the sign-in had succeeded.
  auto page = last_browser_page();
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["body"], std::string(matrix::auth::loopback_success_page));
  ASSERT_EQ(app.opened_urls.size(), 1u);

  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, user_id);
  EXPECT_EQ(record->device_id, device_id);
  ASSERT_TRUE(record->oauth_client_id);
  ASSERT_TRUE(record->refresh_token);
  ASSERT_TRUE(server_state()["clients"].contains(*record->oauth_client_id));
  // The registration document as the server received it, key for key and in order.
  auto ordered = nlohmann::ordered_json::parse(http_call(matrix::core::Method::get, auth_server + "/_test/state").body);
  auto doc = ordered["clients"][*record->oauth_client_id];
  std::vector<std::string> keys;
  for (auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"redirect_uris", "token_endpoint_auth_method", "grant_types",
                                            "response_types", "application_type", "client_uri", "client_name"}));
  ASSERT_EQ(doc["redirect_uris"].size(), 1u);
  EXPECT_EQ(doc["redirect_uris"][0].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(doc["token_endpoint_auth_method"], "none");
  EXPECT_EQ(doc["grant_types"], nlohmann::ordered_json({"authorization_code", "refresh_token"}));
  EXPECT_EQ(doc["response_types"], nlohmann::ordered_json({"code"}));
  EXPECT_EQ(doc["application_type"], "native");
  EXPECT_EQ(doc["client_name"], "Velto");

  // The token expires; the next request renews it (the old refresh token is spent by that) and the
  // stored record follows.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto me = call("me");
  ASSERT_TRUE(me.ok) << me.text;
  EXPECT_EQ(json::parse(me.text)["userId"], user_id);
  configure({{"accessTokenLifetime", 3600}});
  EXPECT_GE(server_state()["refreshes"].get<int>(), 1);
  auto client = runtime::block_on(current_client(*engine));
  std::optional<StoredSession> renewed;
  for (int i = 0; i < 50; ++i) {
    renewed = stored();
    if (renewed && renewed->access_token == client->session()->access_token) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->access_token, record->access_token);
  EXPECT_NE(renewed->refresh_token, record->refresh_token);
  EXPECT_EQ(renewed->access_token, client->session()->access_token);
  EXPECT_EQ(renewed->refresh_token, client->session()->refresh_token);
  EXPECT_EQ(renewed->oauth_client_id, record->oauth_client_id);
  EXPECT_EQ(renewed->store_dir, record->store_dir);
  const std::string last_token = renewed->access_token;
  client.reset();

  // A restart restores the browser sign-in from the stored record, with the renewed tokens.
  testing::quit_session(*engine);
  engine = engine_new(&app, data_dir);
  auto restored = call("restore");
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(json::parse(restored.text)["userId"], user_id);
  EXPECT_EQ(json::parse(restored.text)["deviceId"], device_id);
  EXPECT_EQ(runtime::block_on(current_client(*engine))->oauth_client_id(), record->oauth_client_id);

  // Sign-out revokes the grant at the authorization server; the homeserver then refuses the token.
  auto before = server_state()["revocations"].size();
  auto out = call("logout");
  ASSERT_TRUE(out.ok) << out.text;
  auto revocations = server_state()["revocations"];
  ASSERT_EQ(revocations.size(), before + 1);
  EXPECT_EQ(revocations.back()["client_id"], *record->oauth_client_id);
  EXPECT_FALSE(stored());
  auto whoami = http_call(matrix::core::Method::get, homeserver + "/_matrix/client/v3/account/whoami", {}, last_token);
  EXPECT_EQ(whoami.status, 401u) << whoami.body;
}

TEST_F(OAuthSignInTest, RefusalAndAForeignStateEndTheSignInAndStoreNothing) {
  struct Case {
    const char* mode;
    const char* text;
  } cases[] = {
      {"deny", "The user refused (access_denied)"},
      {"wrong_state", "wrong state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    configure({{"mode", c.mode}});
    fs::remove(desktop_dir / "browser.log");
    auto exchanges_before = server_state()["exchanges"].get<int>();
    auto answer = call("login_oauth", {{"server", homeserver}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find(c.text), std::string::npos) << answer.text;
    EXPECT_FALSE(stored());
    EXPECT_EQ(call("me").text, "not signed in");
    // The browser was told the truth.
    EXPECT_EQ(last_browser_page()["body"], std::string(matrix::auth::loopback_failure_page));
    // No code was redeemed: the answer was refused before the token endpoint.
    EXPECT_EQ(server_state()["exchanges"].get<int>(), exchanges_before);
  }
  // Each attempt left its own account store behind, as a failed sign-in does.
  std::size_t stores = 0;
  for (auto& entry : fs::directory_iterator(data_dir / "accounts")) {
    EXPECT_TRUE(is_store_name(entry.path().filename().string()));
    ++stores;
  }
  EXPECT_EQ(stores, 2u);
}

TEST_F(OAuthSignInTest, ABrowserThatNeverComesBackTimesOut) {
  app.launch = false;
  try {
    runtime::block_on(browser_sign_in(engine, homeserver, std::chrono::seconds(1)));
    FAIL() << "signed in without the browser";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for the browser sign-in");
  }
  ASSERT_EQ(app.opened_urls.size(), 1u);
  EXPECT_EQ(app.opened_urls[0].rfind(auth_server + "/oauth2/authorize?", 0), 0u) << app.opened_urls[0];
  EXPECT_FALSE(stored());
  EXPECT_EQ(call("me").text, "not signed in");
}

}  // namespace
}  // namespace velto
