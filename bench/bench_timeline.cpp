// The timeline's two costs that grow with a room's history:
// - opening a room of N cached events (default 10,000) to its first list of items, as a view
//   does when the page opens a conversation: the room's state and events come from the stores
//   that a sync wrote, and no request reaches the network;
// - the aggregator's cost per event when the same N events (messages with reactions, edits and
//   replies among them) arrive one by one at the live end, and when they arrive as pages of 50
//   older events.
//   bench_timeline [events]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "matrix/client.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/apply.hpp"
#include "matrix/timeline/room_facts.hpp"
#include "matrix/timeline/timeline.hpp"
#include "runtime/executor.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace tl = matrix::timeline;

namespace {

const std::string own = "@me:bench.example";
const std::string room_id = "!history:bench.example";

json state(const std::string& type, const std::string& key, const std::string& sender, json content, int n) {
  return {{"type", type}, {"state_key", key}, {"sender", sender}, {"event_id", "$s" + std::to_string(n)},
          {"origin_server_ts", 1700000000000 + n}, {"content", std::move(content)}};
}

std::vector<json> room_state() {
  const std::string peer = "@peer:bench.example";
  return {state("m.room.create", "", peer, {{"room_version", "10"}, {"creator", peer}}, 1),
          state("m.room.member", peer, peer, {{"membership", "join"}, {"displayname", "Peer"}}, 2),
          state("m.room.member", own, own, {{"membership", "join"}, {"displayname", "Me"}}, 3),
          state("m.room.power_levels", "", peer, {{"users", {{peer, 100}}}, {"users_default", 0}}, 4),
          state("m.room.name", "", peer, {{"name", "A long history"}}, 5)};
}

// N timeline events, oldest first: mostly messages; every 7th a reaction, every 11th an edit and
// every 13th a reply, each to a message a few events back.
std::vector<json> history(int count) {
  const std::string senders[] = {"@peer:bench.example", own};
  std::vector<json> out;
  out.reserve(count);
  std::vector<int> messages;
  for (int i = 0; i < count; ++i) {
    const std::string id = "$e" + std::to_string(i);
    const std::string& sender = senders[i % 2];
    json e{{"event_id", id}, {"sender", sender}, {"origin_server_ts", 1700000000000 + std::int64_t(i) * 60000}};
    const int target = messages.empty() ? -1 : messages[messages.size() - 1 - std::min<std::size_t>(3, messages.size() - 1)];
    const std::string target_id = "$e" + std::to_string(target);
    if (target >= 0 && i % 7 == 0) {
      e["type"] = "m.reaction";
      e["content"] = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target_id}, {"key", "👍"}}}};
    } else if (target >= 0 && i % 11 == 0 && out[target]["sender"] == sender) {
      e["type"] = "m.room.message";
      e["content"] = {{"msgtype", "m.text"},
                      {"body", "* corrected"},
                      {"m.new_content", {{"msgtype", "m.text"}, {"body", "corrected"}}},
                      {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target_id}}}};
    } else if (target >= 0 && i % 13 == 0) {
      e["type"] = "m.room.message";
      e["content"] = {{"msgtype", "m.text"},
                      {"body", "An answer to that"},
                      {"m.relates_to", {{"m.in_reply_to", {{"event_id", target_id}}}}}};
      messages.push_back(i);
    } else {
      e["type"] = "m.room.message";
      e["content"] = {{"msgtype", "m.text"}, {"body", "Message number " + std::to_string(i) + " of a long history"}};
      messages.push_back(i);
    }
    out.push_back(std::move(e));
  }
  return out;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench_timeline [events]\n");
    return 2;
  }
  const auto events = history(count);
  const auto room = room_state();

  // --- opening a room from the event cache ---
  std::string tmpl = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  auto stores = std::make_shared<matrix::store::AccountStores>(
      matrix::store::AccountStores::open(dir, "bench-passphrase-bench-passphrase-bench-pas"));
  {
    // What sync writes: the room's state and its whole timeline, in pages of 100.
    auto cache = matrix::sync::RoomCache::empty();
    for (int from = 0; from < count; from += 100) {
      json page = json::array();
      for (int i = from; i < std::min(count, from + 100); ++i) page.push_back(events[i]);
      json room_json{{"timeline", std::move(page)}, {"limited", false}, {"joined_count", 2}};
      if (from == 0) {
        room_json["initial"] = true;
        room_json["required_state"] = room;
      }
      json body{{"pos", "p" + std::to_string(from)}, {"rooms", {{room_id, std::move(room_json)}}}};
      matrix::sync::apply_sync_response(matrix::sync::parse_sync_response(std::move(body)), own, *cache,
                                        *stores->state, *stores->event_cache);
    }
  }
  // A homeserver address nothing listens on: opening must not need the network.
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
  client->restore_session({matrix::UserId::parse(own), matrix::DeviceId::parse("BENCHDEVICE"), "token", std::nullopt});
  client->set_extension(stores);
  runtime::block_on(matrix::crypto::Encryption::for_client(client));  // made at sign-in, not per room

  constexpr int opens = 20;
  std::vector<double> open_ms;
  std::size_t first_items = 0;
  for (int i = 0; i < opens; ++i) {
    auto t0 = Clock::now();
    auto timeline = runtime::block_on(
        tl::Timeline::build(client, room_id, tl::TimelineFocus{}, "v" + std::to_string(i) + "|"));
    auto sub = timeline->subscribe();
    open_ms.push_back(ms_since(t0));
    first_items = sub.snapshot.size();
  }
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("opening a room of %d cached events to its first %zu items: median %.2f ms, best %.2f ms, worst %.2f ms (%d opens)\n",
              count, first_items, open_ms[opens / 2], open_ms.front(), open_ms.back(), opens);

  // --- the aggregator alone ---
  tl::ReducerSettings settings;
  settings.own_user_id = own;
  settings.local_day = [](tl::Timestamp ts) { return static_cast<std::int64_t>(ts / 86400000); };
  const auto facts = tl::room_facts_from_state(room_id, room);
  {
    tl::TimelineReducer reducer(settings, facts);
    std::size_t changes = 0;
    auto t0 = Clock::now();
    for (const auto& e : events) changes += reducer.add_live({e}).size();
    const double ms = ms_since(t0);
    std::printf("aggregator, %d events one by one at the live end: %.1f ms, %.2f µs per event (%zu items, %zu changes)\n",
                count, ms, ms * 1000 / count, reducer.items().size(), changes);
  }
  {
    tl::TimelineReducer reducer(settings, facts);
    auto t0 = Clock::now();
    for (int to = count; to > 0; to -= 50) {
      std::vector<json> page;
      for (int i = to - 1; i >= std::max(0, to - 50); --i) page.push_back(events[i]);
      reducer.add_older(page, to <= 50);
    }
    const double ms = ms_since(t0);
    std::printf("aggregator, %d events as pages of 50 older events: %.1f ms, %.2f µs per event (%zu items)\n", count, ms,
                ms * 1000 / count, reducer.items().size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
  client.reset();
  stores.reset();
  fs::remove_all(dir);
  return 0;
}
