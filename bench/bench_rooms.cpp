// The room list of a large account, through the path the program takes: the "login_password" and
// "restore" commands start the session, and the page's "rooms" events are observed at the
// application handle. Each start runs in its own child process, so its CPU time and peak memory
// are its own:
//   - a fresh password sign-in: time to the first "rooms" event, time until every joined room is
//     in the store, CPU time per room, peak and grown resident memory;
//   - a restored start of that session (a new process over the same data folder): time to the
//     first "rooms" event;
//   - the matrix-js-sdk peer on the same account (start until every room is known), its CPU time
//     and peak memory, printed beside ours with the ratio.
// It also checks that every joined room ends in the store while "rooms" holds at most 1,000.
//
// Run it on the generated account (bench/rooms_account), e.g.:
//   bench/rooms_account/account.sh start /tmp/hs-rooms     # prints the two variables below
//   export VELTO_TEST_HOMESERVER=http://127.0.0.1:PORT VELTO_BENCH_ACCOUNT=/tmp/hs-rooms/account.json
//   build/bench/bench_rooms
//   bench/rooms_account/account.sh stop /tmp/hs-rooms
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"
#include "src/core/no_credential_store.hpp"
#include "src/core/engine.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/memory.hpp"
#include "src/lib/test_app.hpp"
#include "src/rooms/publishers.hpp"
#include "tests/support/peer/peer_process.hpp"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The calling thread's alone.
double thread_cpu_seconds() { return cpu_seconds(RUSAGE_THREAD); }

// A "VmHWM"/"VmRSS" line of /proc/<pid>/status in MiB.
double status_mib(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// User + system CPU seconds of another process.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Notes the "rooms" events: when the first came, when the first with rooms in it came, and the
// room count of the latest (counted by its ids, without parsing the payload).
class RoomsApp : public velto::testing::RecordingApp {
 public:
  std::mutex mutex;
  std::optional<Clock::time_point> first, first_with_rooms;
  std::size_t latest_count = 0;
  std::size_t largest_count = 0;
  std::size_t events_seen = 0;

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload) override {
    if (event != "rooms") return;
    const auto now = Clock::now();
    std::size_t count = 0;
    for (auto at = payload.find("{\"id\":"); at != std::string::npos; at = payload.find("{\"id\":", at + 1)) ++count;
    std::lock_guard lock(mutex);
    ++events_seen;
    latest_count = count;
    largest_count = std::max(largest_count, count);
    if (!first) first = now;
    if (count > 0 && !first_with_rooms) first_with_rooms = now;
  }
};

// Notes when sync sends its first request (the record it logs just before), so the first "rooms"
// event can be timed from there too: the sign-in before it (the server's login, the stores' key
// derivations) is not sync's. The process's CPU time then, and the benchmark thread's (made
// by the constructor's caller), are noted too. Every line still goes to stderr.
class FirstSyncSink : public runtime::log::Sink {
 public:
  FirstSyncSink() { pthread_getcpuclockid(pthread_self(), &bench_clock_); }

  std::atomic<Clock::rep> first_request{0};
  double process_cpu = 0, bench_cpu = 0;  // read once first_request is set

  void write_line(std::string_view line) noexcept override {
    if (first_request.load() == 0 && line.find("matrix::sync: sync starts") != std::string_view::npos) {
      process_cpu = cpu_seconds();
      timespec t{};
      clock_gettime(bench_clock_, &t);
      bench_cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      first_request.store(Clock::now().time_since_epoch().count());
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  clockid_t bench_clock_{};
};

struct Account {
  std::string localpart, password;
  std::size_t rooms = 0;  // joined rooms, spaces included
  std::size_t spaces = 0;
};

Account read_account(const char* file) {
  std::ifstream in(file);
  auto j = json::parse(in);
  return {j.at("localpart"), j.at("password"), j.at("rooms").get<std::size_t>() + j.at("spaces").get<std::size_t>(),
          j.at("spaces")};
}

std::future<std::pair<bool, std::string>> start_command(RoomsApp& app, const std::shared_ptr<velto::Engine>& engine,
                                                        const std::string& name, json payload) {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answer->get_future();
  velto::dispatch(app, engine, velto::CommandCall{name, std::move(payload)},
                  [answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
  return future;
}

std::size_t joined_in_cache(const matrix::sync::RoomCache& cache) {
  std::size_t joined = 0;
  cache.for_each([&](const matrix::store::RoomInfo& room) {
    if (room.membership == matrix::store::Membership::joined) ++joined;
  });
  return joined;
}

// Waits until `done()` or `limit` passes; false on time out.
template <typename F>
bool wait_until(F done, std::chrono::seconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

[[noreturn]] void fail(const std::string& why) {
  std::printf("%s\n", json{{"error", why}}.dump().c_str());
  std::fflush(stdout);
  _exit(1);
}

// One start in this process; prints one JSON line of figures and ends the process without
// signing out, so the next start can restore the session.
// `launched` is when the parent started this process (the monotonic clock is the system's).
[[noreturn]] void run_start(const std::string& mode, const fs::path& dir, Clock::time_point launched,
                            const std::string& hs, const Account& account) {
  velto::set_credential_store(std::make_shared<velto::testing::NoCredentialStore>());
  velto::limit_process_memory();  // as the program's start-up does
  auto sink = std::make_unique<FirstSyncSink>();
  FirstSyncSink* first_sync = sink.get();
  runtime::log::install(std::make_unique<runtime::log::Logger>(
      runtime::log::Filter::parse_lenient("warn,matrix::sync=info"), std::move(sink)));
  RoomsApp app;
  auto engine = velto::engine_new(&app, dir);
  const double rss_before = status_mib("self", "VmRSS");
  const double cpu0 = cpu_seconds();
  const double own_cpu0 = thread_cpu_seconds();
  const auto t0 = Clock::now();
  auto started = mode == "signin"
                     ? start_command(app, engine, "login_password",
                                     {{"server", hs}, {"user", account.localpart}, {"password", account.password}})
                     : start_command(app, engine, "restore", json::object());
  auto [ok, text] = started.get();
  const auto t_command = Clock::now();
  if (!ok) fail(mode + " failed: " + text);

  auto client = runtime::block_on(velto::current_client(*engine));
  auto sync = client->extension<matrix::sync::SyncService>();
  auto& cache = *sync->room_cache();
  // The cache is counted only when it changed, and this thread's own CPU time is left out of the
  // client's: the figures are the program's, not the benchmark's.
  std::uint64_t counted_version = ~std::uint64_t{0};
  std::size_t joined_now = 0;
  auto all_joined = [&] {
    if (const auto version = cache.version(); version != counted_version) {
      counted_version = version;
      joined_now = joined_in_cache(cache);
    }
    return joined_now >= account.rooms;
  };
  if (!wait_until(all_joined, std::chrono::seconds(600)))
    fail("only " + std::to_string(joined_in_cache(cache)) + " of " + std::to_string(account.rooms) +
         " joined rooms arrived within 10 minutes");
  const auto t_all = Clock::now();
  const double process_cpu_all = cpu_seconds();
  const double own_cpu_all = thread_cpu_seconds();
  const double cpu_all = process_cpu_all - cpu0 - (own_cpu_all - own_cpu0);
  const double peak_at_all = status_mib("self", "VmHWM");

  // The page's window is the first 1,000 of the list; the spaces in it are left out of the event.
  const std::size_t in_event_max = std::min(velto::kRoomWindow, account.rooms - account.spaces);
  const std::size_t in_event_min = std::min(velto::kRoomWindow, account.rooms) - account.spaces;
  const bool event_full = wait_until(
      [&] {
        std::lock_guard lock(app.mutex);
        return app.latest_count >= in_event_min;
      },
      std::chrono::seconds(60));
  const auto t_event_full = Clock::now();
  // Whatever the session does once idle (key uploads, receipts) settles before memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Read before the checks below, whose reading back of the store is the benchmark's, not the
  // program's.
  const double rss_after = status_mib("self", "VmRSS");
  // The session gives its stores' caches and the heap's free pages back once sync has been quiet
  // for a while; what an idle program holds is read once that has had time to happen.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const double rss_idle = status_mib("self", "VmRSS");
  std::size_t most_in_event, largest_event;
  std::optional<Clock::time_point> first, first_with_rooms;
  std::size_t events_seen;
  {
    std::lock_guard lock(app.mutex);
    most_in_event = app.latest_count;
    largest_event = app.largest_count;
    first = app.first;
    first_with_rooms = app.first_with_rooms;
    events_seen = app.events_seen;
  }
  // What the store itself holds, read back from the database.
  auto stores = client->extension<matrix::store::AccountStores>();
  std::size_t joined_in_store = 0;
  for (const auto& room : stores->state->rooms())
    if (room.membership == matrix::store::Membership::joined) ++joined_in_store;

  // 0: the record never came.
  const Clock::rep sync_rep = first_sync->first_request.load();
  const Clock::time_point first_sync_at{Clock::duration(sync_rep)};
  auto since_first_sync = [&](const std::optional<Clock::time_point>& t) {
    return t && sync_rep != 0 ? seconds_since(first_sync_at, *t) : -1.0;
  };
  json out{{"command_s", seconds_since(t0, t_command)},
           {"first_sync_request_s", sync_rep != 0 ? seconds_since(t0, first_sync_at) : -1},
           {"sync_to_first_rooms_s", since_first_sync(first)},
           {"sync_to_first_nonempty_rooms_s", since_first_sync(first_with_rooms)},
           {"sync_to_all_in_store_s", since_first_sync(t_all)},
           {"cpu_from_sync_s", sync_rep != 0 ? process_cpu_all - first_sync->process_cpu - (own_cpu_all - first_sync->bench_cpu)
                                             : -1},
           {"first_rooms_s", first ? seconds_since(t0, *first) : -1},
           {"first_nonempty_rooms_s", first_with_rooms ? seconds_since(t0, *first_with_rooms) : -1},
           {"launch_to_first_rooms_s", first ? seconds_since(launched, *first) : -1},
           {"all_in_store_s", seconds_since(t0, t_all)},
           {"full_rooms_event_s", event_full ? seconds_since(t0, t_event_full) : -1},
           {"rooms_events", events_seen},
           {"cpu_s", cpu_all},
           {"joined_in_store", joined_in_store},
           {"rooms_in_event", most_in_event},
           {"largest_event", largest_event},
           {"in_event_min", in_event_min},
           {"in_event_max", in_event_max},
           {"rss_before_mib", rss_before},
           {"rss_after_mib", rss_after},
           {"rss_idle_mib", rss_idle},
           {"peak_at_all_mib", peak_at_all},
           {"peak_mib", status_mib("self", "VmHWM")}};
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  // Ends like a killed program: what sync committed is in the stores, nothing is signed out.
  _exit(0);
}

json run_child(const std::string& self, const std::string& mode, const fs::path& dir) {
  const auto launched = Clock::now().time_since_epoch().count();
  const std::string command = "'" + self + "' --" + mode + " '" + dir.string() + "' " + std::to_string(launched);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start " + command);
  std::string text;
  char chunk[4096];
  while (std::fgets(chunk, sizeof chunk, pipe)) text += chunk;
  const int status = pclose(pipe);
  const auto line = text.substr(0, text.find('\n'));
  json out = json::parse(line, nullptr, false);
  if (out.is_discarded()) throw std::runtime_error(mode + ": no figures (exit status " + std::to_string(status) + ")");
  if (out.contains("error")) throw std::runtime_error(mode + ": " + out["error"].get<std::string>());
  return out;
}

struct PeerFigures {
  double wall_s, cpu_s, peak_mib;
  std::size_t joined;
};

PeerFigures run_peer(const std::string& hs, const Account& account) {
  velto::testing::PeerProcess peer;
  // Any reply comes after the "ready" event, which names the process; before login this one is
  // a refusal.
  try {
    peer.call("joined_rooms", json::object());
  } catch (const velto::testing::PeerError&) {
  }
  pid_t pid = 0;
  for (const auto& e : peer.events())
    if (e.value("event", "") == "ready") pid = e.at("pid").get<pid_t>();
  const double cpu0 = process_cpu_seconds(pid);
  const auto t0 = Clock::now();
  peer.call("login",
            {{"base_url", hs}, {"user", account.localpart}, {"password", account.password}, {"register", false},
             {"device_name", "bench peer"}, {"timeout_ms", 600000}},
            std::chrono::seconds(600));
  const double wall = seconds_since(t0, Clock::now());
  const double cpu = process_cpu_seconds(pid) - cpu0;
  const auto joined = peer.call("joined_rooms", json::object()).at("count").get<std::size_t>();
  const double peak = status_mib(std::to_string(pid), "VmHWM");
  peer.call("quit", json::object());
  return {wall, cpu, peak, joined};
}

}  // namespace

int main(int argc, char** argv) {
  auto hs = matrix::testing::test_homeserver();
  const char* account_file = std::getenv("VELTO_BENCH_ACCOUNT");
  if (!hs || !account_file) {
    std::fprintf(stderr,
                 "usage: VELTO_TEST_HOMESERVER=http://127.0.0.1:PORT VELTO_BENCH_ACCOUNT=account.json bench_rooms\n"
                 "(bench/rooms_account/account.sh start <dir> starts a homeserver with the account)\n");
    return 2;
  }
  const Account account = read_account(account_file);
  if (argc == 4)
    run_start(std::string(argv[1]).substr(2), argv[2], Clock::time_point(Clock::duration(std::atoll(argv[3]))), *hs,
              account);

  const auto dir = fs::temp_directory_path() / ("velto-bench-rooms-" + matrix::testing::random_suffix());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const std::string self = fs::read_symlink("/proc/self/exe");
  int status = 0;
  try {
    const json signin = run_child(self, "signin", dir);
    const json restored = run_child(self, "restore", dir);
    const PeerFigures js = run_peer(*hs, account);

    const double rooms = static_cast<double>(account.rooms);
    const double our_ms_per_room = signin["cpu_s"].get<double>() * 1000 / rooms;
    const double js_ms_per_room = js.cpu_s * 1000 / rooms;
    std::printf("account: %zu joined rooms (%zu spaces)\n\n", account.rooms, account.spaces);
    std::printf("fresh sign-in                          velto      js peer   js/velto\n");
    std::printf("  all joined rooms known        %10.2f s %10.2f s %9.1fx\n", signin["all_in_store_s"].get<double>(),
                js.wall_s, js.wall_s / signin["all_in_store_s"].get<double>());
    std::printf("  CPU time until then           %10.2f s %10.2f s %9.1fx\n", signin["cpu_s"].get<double>(), js.cpu_s,
                js.cpu_s / signin["cpu_s"].get<double>());
    std::printf("  CPU per room                  %9.3f ms %9.3f ms\n", our_ms_per_room, js_ms_per_room);
    std::printf("  CPU per room from the first sync request %6.3f ms\n", signin["cpu_from_sync_s"].get<double>() * 1000 / rooms);
    std::printf("  peak resident memory          %8.1f MiB %8.1f MiB %9.1fx\n", signin["peak_mib"].get<double>(),
                js.peak_mib, js.peak_mib / signin["peak_mib"].get<double>());
    std::printf("  first \"rooms\" event           %10.3f s   (with rooms in it: %.3f s; the sign-in command took %.3f s)\n",
                signin["first_rooms_s"].get<double>(), signin["first_nonempty_rooms_s"].get<double>(),
                signin["command_s"].get<double>());
    std::printf("  from the first sync request   %10.3f s   to the first \"rooms\" event (with rooms in it: %.3f s; "
                "every joined room known: %.2f s; the request went %.3f s after the sign-in command began)\n",
                signin["sync_to_first_rooms_s"].get<double>(), signin["sync_to_first_nonempty_rooms_s"].get<double>(),
                signin["sync_to_all_in_store_s"].get<double>(), signin["first_sync_request_s"].get<double>());
    std::printf("  \"rooms\" event at full size    %10.2f s   (%zu \"rooms\" events in all)\n",
                signin["full_rooms_event_s"].get<double>(), signin["rooms_events"].get<std::size_t>());
    std::printf("  resident memory               %8.1f MiB before sign-in, %.1f MiB 3 s after the full \"rooms\" event "
                "(+%.1f MiB), %.1f MiB 10 s after it, synced and idle (+%.1f MiB)\n",
                signin["rss_before_mib"].get<double>(), signin["rss_after_mib"].get<double>(),
                signin["rss_after_mib"].get<double>() - signin["rss_before_mib"].get<double>(),
                signin["rss_idle_mib"].get<double>(),
                signin["rss_idle_mib"].get<double>() - signin["rss_before_mib"].get<double>());
    std::printf("restored start\n");
    std::printf("  first \"rooms\" event           %10.3f s   after the restore command, %.3f s after launch "
                "(with rooms in it: %.3f s)\n",
                restored["first_rooms_s"].get<double>(), restored["launch_to_first_rooms_s"].get<double>(),
                restored["first_nonempty_rooms_s"].get<double>());
    std::printf("  peak resident memory          %8.1f MiB\n", restored["peak_mib"].get<double>());

    // Every joined room in the store, the page's event capped at its window.
    bool ok = true;
    for (const auto* run : {&signin, &restored}) {
      const auto in_store = (*run)["joined_in_store"].get<std::size_t>();
      const auto in_event = (*run)["rooms_in_event"].get<std::size_t>();
      if (in_store != account.rooms || in_event < (*run)["in_event_min"].get<std::size_t>() ||
          (*run)["largest_event"].get<std::size_t>() > (*run)["in_event_max"].get<std::size_t>())
        ok = false;
    }
    if (js.joined != account.rooms) ok = false;
    std::printf("\ncheck: joined rooms in the store %zu and %zu of %zu, in the \"rooms\" event %zu and %zu (window %zu), "
                "js peer knows %zu: %s\n",
                signin["joined_in_store"].get<std::size_t>(), restored["joined_in_store"].get<std::size_t>(),
                account.rooms, signin["rooms_in_event"].get<std::size_t>(), restored["rooms_in_event"].get<std::size_t>(),
                velto::kRoomWindow, js.joined, ok ? "ok" : "FAILED");
    status = ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rooms: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
