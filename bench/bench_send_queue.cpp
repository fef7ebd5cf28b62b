// Sends N messages (default 1000) as fast as the send queue takes them into one encrypted room on
// the homeserver named by VELTO_TEST_HOMESERVER, through the "send_message" command as the page
// calls it. Prints how fast the queue took them, how fast the server got them all, the time from
// each "send_message" to the first "timeline" event that shows its local echo, and the process's
// peak resident memory.
//   VELTO_TEST_HOMESERVER=http://127.0.0.1:PORT bench_send_queue [messages]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/send/send_queue.hpp"
#include "runtime/executor.hpp"
#include "src/core/no_credential_store.hpp"
#include "src/core/engine.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/test_app.hpp"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The quotes belong to the marker: the body travels as a JSON string, so searching for the quoted
// form matches one whole body. Without them, "bench-100000" would also be found inside
// "bench-1000000".
std::string marker(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "\"bench-%06d\"", i);
  return text;
}

// Notes when each message's echo first shows in a "timeline" event; keeps no payload.
class TimingApp : public velto::testing::RecordingApp {
 public:
  // Both vectors get their full size here, so the worker's writes to `shown` never reallocate. An
  // entry of `shown` left at the default time point means that echo was not seen.
  explicit TimingApp(int count) : started(count), shown(count) {}
  std::vector<Clock::time_point> started, shown;
  std::atomic<int> last_started{-1};
  // Every message below this index already has its time in `shown`.
  std::atomic<int> next_unseen{0};

 protected:
  // Echoes are noted in sending order, and the search stops at the first marker the payload lacks.
  // With next_unseen 3 and last_started 5, a payload holding 3 and 4 gives both the same time and
  // leaves next_unseen at 5. Earlier messages are not searched for again, so a later event cannot
  // overwrite their first time.
  void emit_to_pages(std::string_view event, const std::string& payload) override {
    if (event != "timeline") return;
    std::lock_guard lock(mutex_);
    // Taken before the search, so scanning a long payload does not add to the latency.
    const auto now = Clock::now();
    for (int i = next_unseen.load(); i <= last_started.load() && payload.find(marker(i)) != std::string::npos; ++i) {
      shown[i] = now;
      next_unseen = i + 1;
    }
  }

 private:
  std::mutex mutex_;
};

struct Answer {
  bool ok;
  std::string text;
};

// Turns the callback of `dispatch` into a blocking call. The callback holds the local promise by
// reference, so this function must not return before the answer has come.
Answer call(TimingApp& app, const std::shared_ptr<velto::Engine>& engine, const std::string& name, json payload) {
  std::promise<Answer> answer;
  velto::dispatch(app, engine, velto::CommandCall{name, payload},
                  [&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
  return answer.get_future().get();
}

// Takes a copy because sorting would reorder the caller's values. The index is p times the size,
// cut to a whole number: for four values, 0.5 picks index 2, and 1.0 gives 4, which is clamped to
// 3, the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto hs = matrix::testing::test_homeserver();
  // `atoi` yields 0 for text that is no number, so such an argument ends here too.
  if (!hs || count <= 0) {
    std::fprintf(stderr, "usage: VELTO_TEST_HOMESERVER=http://127.0.0.1:PORT bench_send_queue [messages]\n");
    return 2;
  }
  velto::set_credential_store(std::make_shared<velto::testing::NoCredentialStore>());
  const auto dir = std::filesystem::temp_directory_path() / ("velto-bench-send-" + matrix::testing::random_suffix());
  // Declared before the engine, which is given its address, so on an early return the engine's
  // reference goes first.
  TimingApp app(count);
  auto engine = velto::engine_new(&app, dir);

  // This client only registers a new user; the measured session signs in through the command
  // below.
  auto setup = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(*hs));
  auto user = runtime::block_on(matrix::testing::register_user(setup->http(), setup->homeserver(), "bench"));
  auto in = call(app, engine, "login_password", {{"server", *hs}, {"user", user.localpart}, {"password", user.password}});
  if (!in.ok) {
    std::fprintf(stderr, "sign-in failed: %s\n", in.text.c_str());
    return 1;
  }
  auto client = runtime::block_on(velto::current_client(*engine));
  matrix::core::ApiRequest create;
  create.method = matrix::core::Method::post;
  create.path = {"_matrix", "client", "v3", "createRoom"};
  create.body = json{{"preset", "private_chat"},
                     {"name", "bench"},
                     {"initial_state",
                      {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  const std::string room = runtime::block_on(client->request(std::move(create)))["room_id"];
  Answer opened{false, ""};
  // The room was created by a direct request, not a command, so opening it may fail at first. The
  // pauses add up to 20 seconds at most.
  for (int i = 0; i < 100 && !opened.ok; ++i) {
    opened = call(app, engine, "open_view", {{"viewId", room}, {"roomId", room}, {"kind", "live"}});
    if (!opened.ok) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!opened.ok) {
    std::fprintf(stderr, "open_view failed: %s\n", opened.text.c_str());
    return 1;
  }

  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Drops the quotes, which the JSON encoding of the payload puts back.
    std::string body = marker(i).substr(1, marker(i).size() - 2);
    app.started[i] = Clock::now();
    // Set before the command goes out, since its "timeline" event may arrive before `call` returns
    // and would otherwise skip this message.
    app.last_started = i;
    auto sent = call(app, engine, "send_message", {{"viewId", room}, {"message", {{"body", body}}}});
    if (!sent.ok) {
      std::fprintf(stderr, "send_message failed: %s\n", sent.text.c_str());
      return 1;
    }
  }
  // Every command has been answered by now, but messages may still be waiting in the queue.
  const auto queued = Clock::now();
  auto queue = matrix::send::SendQueues::of(client)->room(room);
  while (!queue->echoes().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The queue is polled every 5 ms, so this can be late by about that much.
  const auto delivered = Clock::now();

  // Messages whose echo was never seen are left out; the printed count shows how many remain.
  std::vector<double> latency_ms;
  for (int i = 0; i < count; ++i)
    if (app.shown[i] != Clock::time_point{})
      latency_ms.push_back(std::chrono::duration<double, std::milli>(app.shown[i] - app.started[i]).count());
  const double queue_s = std::chrono::duration<double>(queued - t0).count();
  const double total_s = std::chrono::duration<double>(delivered - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("messages:                      %d into one encrypted room\n", count);
  std::printf("taken by the queue:            %.0f messages/s (%.2f s)\n", count / queue_s, queue_s);
  std::printf("accepted by the server:        %.0f messages/s (%.2f s until the last was sent)\n", count / total_s,
              total_s);
  std::printf("send_message -> echo shown:    median %.2f ms, p95 %.2f ms, max %.2f ms (%zu of %d seen)\n",
              percentile(latency_ms, 0.5), percentile(latency_ms, 0.95), percentile(latency_ms, 1.0),
              latency_ms.size(), count);
  // Linux reports `ru_maxrss` in KiB. The peak covers the whole process, sign-in included.
  std::printf("peak resident memory:          %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  // Logout needs the engine, so it comes before the reset, and the data folder is removed last.
  call(app, engine, "logout", json::object());
  engine.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
