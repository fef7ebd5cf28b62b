// Server faults the test homeserver cannot be made to show (a 500, a refusal of one message)
// against the real queue, its real store and a mock server; everything else runs against the real
// homeserver in tests/send.
#include "matrix/send/send_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/error.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"

namespace matrix::send {
namespace {

using nlohmann::json;
using testing::MockReply;
using testing::MockRequest;
using Clock = std::chrono::steady_clock;

const std::string kRoom = "!room:example.org";

struct Put {
  std::string txn;
  std::string body;
  Clock::time_point at;
  unsigned status;
};

// A homeserver for one unencrypted room whose answers to each message are chosen by its body.
class FaultyServer {
 public:
  // `script[body]`: the statuses to answer in turn (200 once they run out).
  explicit FaultyServer(std::map<std::string, std::vector<unsigned>> script)
      : script_(std::move(script)), server_([this](const MockRequest& r) { return answer(r); }) {}

  std::string url() const { return server_.url(); }
  std::vector<Put> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }

 private:
  MockReply answer(const MockRequest& r) {
    if (r.method == "GET" && r.target.find("/state/m.room.encryption") != std::string::npos)
      return MockReply::json(404, R"({"errcode":"M_NOT_FOUND","error":"Event not found."})");
    const std::string prefix = "/_matrix/client/v3/rooms/%21room%3Aexample.org/send/m.room.message/";
    if (r.method != "PUT" || !r.target.starts_with(prefix)) return MockReply::json(404, R"({"errcode":"M_UNRECOGNIZED"})");
    const std::string txn = r.target.substr(prefix.size());
    const std::string body = json::parse(r.body).value("body", "");
    std::lock_guard lock(mutex_);
    unsigned status = 200;
    if (auto& left = script_[body]; !left.empty()) {
      status = left.front();
      left.erase(left.begin());
    }
    puts_.push_back({txn, body, Clock::now(), status});
    if (status == 500) return MockReply::json(500, R"({"errcode":"M_UNKNOWN","error":"Internal server error"})");
    if (status == 403) return MockReply::json(403, R"({"errcode":"M_FORBIDDEN","error":"You may not send"})");
    return MockReply::json(200, json{{"event_id", "$" + txn}}.dump());
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<unsigned>> script_;
  std::vector<Put> puts_;
  testing::MockHttpServer server_;
};

class SendQueueCarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-send-queue-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A store may still be closing on a worker thread, and its last close deletes its log files
    // while they are being removed here: try again until the folder is gone.
    for (int i = 0; i < 50 && std::filesystem::exists(dir_); ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A signed-in client over the account store in dir_ whose HTTP layer does not retry by itself,
  // so that every server failure reaches the queue.
  std::shared_ptr<Client> client_for(const std::string& url) {
    ClientOptions options;
    options.http.retry.max_retries = 0;
    auto client = Client::create(runtime::worker(), core::Url::parse(url), options);
    client->restore_session({UserId::parse("@me:example.org"), DeviceId::parse("DEVICE"), "token", std::nullopt});
    client->set_extension(std::make_shared<store::AccountStores>(store::AccountStores::open(dir_, "passphrase")));
    return client;
  }

  // Until the queue shows nothing and its store holds nothing: a request leaves the queue's list as
  // soon as the server has it, and its stored record a moment later.
  static void wait_until_empty(Client& client, RoomSendQueue& queue, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    auto& stored = *client.extension<store::AccountStores>()->send_queue;
    while ((!queue.echoes().empty() || !stored.pending().empty()) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::filesystem::path dir_;
};

TEST_F(SendQueueCarrier, ServerErrorsAreRetriedUnderOneTransactionIdWithoutHoldingLaterMessages) {
  FaultyServer server({{"first", {500, 500, 500}}});
  auto client = client_for(server.url());
  auto queue = SendQueues::of(client)->room(kRoom);
  const auto txn = runtime::block_on(queue->send("m.room.message", {{"msgtype", "m.text"}, {"body", "first"}}));
  runtime::block_on(queue->send("m.room.message", {{"msgtype", "m.text"}, {"body", "second"}}));
  wait_until_empty(*client, *queue, std::chrono::seconds(30));
  EXPECT_TRUE(queue->echoes().empty());

  auto puts = server.puts();
  ASSERT_EQ(puts.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(puts[i].body, "first");
    EXPECT_EQ(puts[i].txn, txn) << "every attempt reuses the transaction id";
  }
  EXPECT_EQ(puts[3].status, 200u);
  EXPECT_EQ(puts[4].body, "second");
  EXPECT_NE(puts[4].txn, txn);
  // Each pause lasts the backoff (1 s, 2 s, 4 s) and not much more; the second message goes out
  // right after the first is through, sooner than even the shortest pause.
  EXPECT_GE(puts[3].at - puts[0].at, std::chrono::seconds(7));
  EXPECT_LT(puts[3].at - puts[0].at, std::chrono::seconds(15));
  EXPECT_LT(puts[4].at - puts[3].at, std::chrono::seconds(1));
  EXPECT_TRUE(client->extension<store::AccountStores>()->send_queue->pending().empty()) << "nothing left stored";
}

TEST_F(SendQueueCarrier, RefusedMessageFailsAloneAndAfterARestartTheRestGoesOutOnce) {
  std::vector<Put> first_run;
  {
    FaultyServer server({{"refused", {403}}});
    auto client = client_for(server.url());
    auto queues = SendQueues::of(client);
    auto queue = queues->room(kRoom);
    runtime::block_on(queue->send("m.room.message", {{"msgtype", "m.text"}, {"body", "refused"}}));
    runtime::block_on(queue->send("m.room.message", {{"msgtype", "m.text"}, {"body", "after"}}));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (queue->echoes().size() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto echoes = queue->echoes();
    ASSERT_EQ(echoes.size(), 1u);
    const auto* failed = std::get_if<timeline::SendingFailed>(&echoes[0].state);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->recoverable);
    EXPECT_EQ(failed->error, "You may not send");
    queues->stop();
    first_run = server.puts();
    ASSERT_EQ(first_run.size(), 2u);
    EXPECT_EQ(first_run[1].body, "after");
  }

  // A new session over the same store: the refused message shows as failed again and is not
  // resent; a message queued while stopped goes out once.
  FaultyServer server({});
  {
    auto client = client_for(server.url());
    auto store = client->extension<store::AccountStores>()->send_queue;
    store->push(kRoom, "stored-txn", to_record([] {
      Request r;
      r.transaction_id = "stored-txn";
      r.event_type = "m.room.message";
      r.content = {{"msgtype", "m.text"}, {"body", "stored"}};
      return r;
    }()));
    auto queues = SendQueues::of(client);
    runtime::block_on(queues->start());
    auto queue = queues->room(kRoom);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (queue->echoes().size() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(queue->echoes().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<timeline::SendingFailed>(queue->echoes()[0].state));
    queues->stop();
  }
  auto puts = server.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].txn, "stored-txn");
}

}  // namespace
}  // namespace matrix::send
