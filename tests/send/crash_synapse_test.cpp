// A message queued by a process that is killed before the server's answer reaches it is sent once
// and only once after a restart. The killed process is this test program itself, started again as a
// driver over the library; a loopback proxy passes its requests to the real homeserver and holds
// back the answer to the message, so the kill always falls in that window.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/http.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "matrix/send/send_queue.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "tests/support/peer/peer_process.hpp"

extern char** environ;

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using matrix::testing::MockReply;
using matrix::testing::MockRequest;

constexpr const char* kPassphrase = "crash test passphrase";

std::shared_ptr<matrix::Client> client_over(const std::string& url, const std::filesystem::path& dir,
                                            const matrix::auth::Session& session) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(url));
  client->restore_session(session);
  client->set_extension(std::make_shared<matrix::store::AccountStores>(matrix::store::AccountStores::open(dir, kPassphrase)));
  return client;
}

// The driver: queues one message, says so on stdout, and waits to be killed. Runs only when the
// test below starts this program with the driver's environment.
TEST(SendCrashDriver, DISABLED_QueueOneMessageAndWait) {
  const char* dir = std::getenv("VELTO_SEND_DRIVER_DIR");
  if (!dir) GTEST_SKIP() << "started by the crash test only";
  matrix::auth::Session session{matrix::UserId::parse(std::getenv("VELTO_SEND_DRIVER_USER")),
                                matrix::DeviceId::parse(std::getenv("VELTO_SEND_DRIVER_DEVICE")),
                                std::getenv("VELTO_SEND_DRIVER_TOKEN"), std::nullopt};
  auto client = client_over(std::getenv("VELTO_SEND_DRIVER_URL"), dir, session);
  auto queue = matrix::send::SendQueues::of(client)->room(std::getenv("VELTO_SEND_DRIVER_ROOM"));
  auto txn = runtime::block_on(queue->send("m.room.message", {{"msgtype", "m.text"}, {"body", "survives a crash"}}));
  std::printf("QUEUED %s\n", txn.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

// Passes every request on to the homeserver; the answer to a message is held back for good once
// the homeserver has it.
class HoldingProxy {
 public:
  explicit HoldingProxy(std::string homeserver)
      : homeserver_(matrix::core::Url::parse(homeserver)),
        http_(matrix::core::HttpClient::create(runtime::worker())),
        server_([this](const MockRequest& r) { return pass(r); }) {}
  ~HoldingProxy() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::string url() const { return server_.url(); }
  // Waits until the homeserver has answered a message sent through the proxy.
  bool wait_for_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }

 private:
  MockReply pass(const MockRequest& r) {
    matrix::core::HttpRequest request;
    request.method = boost::beast::http::string_to_verb(r.method);
    request.url = homeserver_;
    request.target = r.target;
    if (auto a = r.headers.find("authorization"); a != r.headers.end()) request.headers.emplace_back("Authorization", a->second);
    request.body = r.body;
    if (!r.body.empty()) request.content_type = "application/json";
    auto response = runtime::block_on(http_->send(std::move(request)));
    MockReply reply = MockReply::json(response.status, response.body);
    if (r.method == "PUT" && r.target.find("/send/m.room.message/") != std::string::npos) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return reply;
  }

  matrix::core::Url homeserver_;
  std::shared_ptr<matrix::core::HttpClient> http_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
  matrix::testing::MockHttpServer server_;
};

TEST(SendCrashSynapse, AMessageQueuedBeforeAKillIsSentExactlyOnceAfterARestart) {
  auto hs = matrix::testing::test_homeserver();
  if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  const std::string homeserver = *hs;
  const auto dir = std::filesystem::temp_directory_path() / ("velto-send-crash-" + matrix::testing::random_suffix());
  std::filesystem::create_directories(dir);

  // Our user, signed in once: the driver and the restarted library use the same device.
  auto setup = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  auto user = runtime::block_on(matrix::testing::register_user(setup->http(), setup->homeserver(), "crash"));
  auto session = runtime::block_on(setup->login_password({user.localpart, user.password, "crash test", {}, false}));
  testing::PeerProcess alice;
  const std::string alice_id = alice.call("login", {{"base_url", homeserver},
                                                    {"user", "alice_" + matrix::testing::random_suffix()},
                                                    {"password", "pw alice"}})["user_id"];
  matrix::core::ApiRequest create;
  create.method = matrix::core::Method::post;
  create.path = {"_matrix", "client", "v3", "createRoom"};
  create.body = json{{"preset", "private_chat"}, {"invite", {alice_id}}};
  const std::string room = runtime::block_on(setup->request(std::move(create)))["room_id"];
  alice.call("join", {{"room_id", room}});

  // The driver queues the message through the proxy and is killed while the answer is held.
  {
    HoldingProxy proxy(homeserver);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_text = {
        "VELTO_SEND_DRIVER_DIR=" + dir.string(),          "VELTO_SEND_DRIVER_URL=" + proxy.url(),
        "VELTO_SEND_DRIVER_USER=" + session.user_id.str(), "VELTO_SEND_DRIVER_DEVICE=" + session.device_id.str(),
        "VELTO_SEND_DRIVER_TOKEN=" + session.access_token, "VELTO_SEND_DRIVER_ROOM=" + room};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SendCrashDriver.DISABLED_QueueOneMessageAndWait";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string printed;
    char buffer[512];
    while (printed.find("QUEUED ") == std::string::npos) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      printed.append(buffer, static_cast<std::size_t>(n));
    }
    const bool held = proxy.wait_for_held(60s);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    ASSERT_NE(printed.find("QUEUED "), std::string::npos) << "the driver did not queue: " << printed;
    ASSERT_TRUE(held) << "the message never reached the homeserver";
  }

  // A restart over the same store sends what is stored, under its transaction id.
  {
    auto client = client_over(homeserver, dir, session);
    auto queues = matrix::send::SendQueues::of(client);
    runtime::block_on(queues->start());
    auto queue = queues->room(room);
    EXPECT_EQ(queue->echoes().size(), 1u) << "the message was stored before the queue answered";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!queue->echoes().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(queue->echoes().empty());
    runtime::block_on(queue->send("m.room.message", {{"msgtype", "m.text"}, {"body", "after the restart"}}));
    alice.call("wait_message", {{"room_id", room}, {"body", "after the restart"}});
    queues->stop();
  }

  std::size_t copies = 0;
  for (const auto& e : alice.events())
    if (e.value("event", "") == "timeline" && e.value("type", "") == "m.room.message" &&
        e["content"].value("body", "") == "survives a crash")
      ++copies;
  EXPECT_EQ(copies, 1u);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace velto
