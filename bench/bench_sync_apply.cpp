// Applies one generated sliding-sync response of N joined rooms (default 1000) into a fresh set
// of stores and prints the time per room and the process's peak resident memory; then loads the
// room cache from the written store, as a restored start does before its first request.
//   bench_sync_apply [rooms]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "matrix/core/json.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/apply.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The account that the sync is applied for. generate() joins it to each room, and main hands the
// same id to apply_sync_response, so the two must agree.
const std::string own = "@me:bench.example";

// The number n gives the event both its id and its time, so callers must pass a fresh one for each
// event. With n = 13 the id is "$s13" and the time 1700000000013.
json state(const std::string& type, const std::string& key, const std::string& sender, json content, int n) {
  return {{"type", type}, {"state_key", key}, {"sender", sender}, {"event_id", "$s" + std::to_string(n)},
          {"origin_server_ts", 1700000000000 + n}, {"content", std::move(content)}};
}

json generate(int rooms) {
  json out{{"pos", "bench-1"}, {"lists", {{"all_rooms", {{"count", rooms}}}}}};
  json& rs = out["rooms"];
  // Runs on across rooms, so no two state events share an id. Room 0 takes 1 to 12 (nine fixed
  // events, two members, the encryption event) and room 1 starts at 13.
  int n = 0;
  for (int i = 0; i < rooms; ++i) {
    const std::string id = "!room" + std::to_string(i) + ":bench.example";
    const std::string creator = "@user" + std::to_string(i) + ":bench.example";
    const std::string name = "Room number " + std::to_string(i);
    json required = json::array({
        state("m.room.create", "", creator, {{"room_version", "10"}, {"creator", creator}}, ++n),
        state("m.room.name", "", creator, {{"name", name}}, ++n),
        state("m.room.topic", "", creator, {{"topic", "What room " + std::to_string(i) + " is about, in a sentence or two."}}, ++n),
        state("m.room.avatar", "", creator, {{"url", "mxc://bench.example/avatar" + std::to_string(i)}}, ++n),
        state("m.room.canonical_alias", "", creator, {{"alias", "#room" + std::to_string(i) + ":bench.example"}}, ++n),
        state("m.room.join_rules", "", creator, {{"join_rule", "invite"}}, ++n),
        state("m.room.history_visibility", "", creator, {{"history_visibility", "shared"}}, ++n),
        state("m.room.power_levels", "", creator, {{"users", {{creator, 100}}}, {"users_default", 0}}, ++n),
        state("m.room.member", own, own, {{"membership", "join"}, {"displayname", "Me"}}, ++n),
    });
    // Cycles through 2, 3, 4 and 5 members besides the own account, whose membership is already in
    // the list above. The creator is member 0, so room 5 has its creator, "@member5_1",
    // "@member5_2" and the own user: four joined.
    const int members = 2 + i % 4;
    for (int m = 0; m < members; ++m) {
      const std::string user = m == 0 ? creator : "@member" + std::to_string(i) + "_" + std::to_string(m) + ":bench.example";
      required.push_back(state("m.room.member", user, user,
                               {{"membership", "join"}, {"displayname", "Member " + std::to_string(m)},
                                {"avatar_url", "mxc://bench.example/face" + std::to_string(m)}},
                               ++n));
    }
    // One room in four is encrypted, 250 of the default 1000. The test shares its divisor with the
    // member count, so the encrypted rooms are also the ones with two members; changing either
    // changes that mix.
    const bool encrypted = i % 4 == 0;
    if (encrypted) required.push_back(state("m.room.encryption", "", creator, {{"algorithm", "m.megolm.v1.aes-sha2"}}, ++n));
    // The single timeline event. Its time starts 100000 ms after the state's base, which at the
    // default size puts it later than all state events, as those use only 12750 numbers.
    // Ciphertext and keys are filler of fixed length, there for their size.
    json last = encrypted
                    ? json{{"type", "m.room.encrypted"}, {"sender", creator}, {"event_id", "$m" + std::to_string(i)},
                           {"origin_server_ts", 1700000100000 + i},
                           {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", std::string(180, 'A')},
                                        {"device_id", "DEVICE"}, {"sender_key", std::string(43, 'k')},
                                        {"session_id", std::string(43, 's')}}}}
                    : json{{"type", "m.room.message"}, {"sender", creator}, {"event_id", "$m" + std::to_string(i)},
                           {"origin_server_ts", 1700000100000 + i},
                           {"content", {{"msgtype", "m.text"}, {"body", "The last message of room " + std::to_string(i)}}}};
    // The summary fields repeat what the state says: name and avatar match their events, and
    // joined_count adds the own user to the members.
    rs[id] = {{"name", name},
              {"avatar", "mxc://bench.example/avatar" + std::to_string(i)},
              {"initial", true},
              {"joined_count", members + 1},
              {"invited_count", 0},
              {"notification_count", i % 3},
              {"highlight_count", 0},
              {"bump_stamp", i},
              {"limited", true},
              {"prev_batch", "prev-" + std::to_string(i)},
              {"required_state", std::move(required)},
              {"timeline", json::array({std::move(last)})}};
  }
  return out;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rooms = argc > 1 ? std::atoi(argv[1]) : 1000;
  // atoi gives 0 for text that is not a number, so that ends here too. Bad usage exits with 2, a
  // failed check further down with 1.
  if (rooms <= 0) {
    std::fprintf(stderr, "usage: bench_sync_apply [rooms]\n");
    return 2;
  }
  // mkdtemp writes the chosen name over the X's in place, so the template has to be a mutable
  // string. A new directory for each run keeps the stores empty at the start.
  std::string tmpl = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());

  // Building and serializing the input happens before any clock starts, so it counts towards the
  // peak memory but not towards the times.
  const std::string text = generate(rooms).dump();
  std::printf("response: %d rooms, %.1f MB of JSON\n", rooms, text.size() / 1e6);

  auto t0 = Clock::now();
  auto stores = matrix::store::AccountStores::open(dir, "bench-passphrase-bench-passphrase-bench-pas");
  const double open_ms = ms_since(t0);

  // Also the start of the parse + apply total. That total includes creating the empty cache, so it
  // can come out slightly above the sum of its three parts.
  auto t1 = Clock::now();
  json body = matrix::core::parse_network_json(text);  // as the HTTP layer reads an answer
  const double json_ms = ms_since(t1);
  auto t2 = Clock::now();
  auto response = matrix::sync::parse_sync_response(std::move(body));
  const double read_ms = ms_since(t2);
  auto cache = matrix::sync::RoomCache::empty();
  auto t3 = Clock::now();
  auto changes = matrix::sync::apply_sync_response(response, own, *cache, *stores.state, *stores.event_cache);
  const double write_ms = ms_since(t3);
  const double apply_ms = ms_since(t1);

  // Checked after the clocks are read, so listing the rooms costs the result nothing. Both the
  // reported changes and the store must cover each generated room, or the time per room would be
  // divided by the wrong count.
  if (changes.rooms.size() != static_cast<std::size_t>(rooms) || stores.state->rooms().size() != static_cast<std::size_t>(rooms)) {
    std::fprintf(stderr, "the stores hold %zu rooms, expected %d\n", stores.state->rooms().size(), rooms);
    return 1;
  }
  // Reads through the stores that are already open, so key derivation and schema work are not part
  // of this figure.
  auto t4 = Clock::now();
  auto restored = matrix::sync::RoomCache::load(*stores.state);
  const double restore_ms = ms_since(t4);
  if (restored->size() != static_cast<std::size_t>(rooms)) {
    std::fprintf(stderr, "the restored cache holds %zu rooms, expected %d\n", restored->size(), rooms);
    return 1;
  }
  // The peak covers the whole process, generating the response included, and never falls again.
  // Linux reports it in KiB, hence the division by 1024 below.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("opening the stores (key derivation, schema): %.1f ms\n", open_ms);
  std::printf("parse + apply: %.1f ms total, %.3f ms per room\n", apply_ms, apply_ms / rooms);
  std::printf("  of which JSON text %.1f ms, reading the response %.1f ms, writing the stores %.1f ms\n", json_ms,
              read_ms, write_ms);
  std::printf("restored start, every room record read back: %.1f ms\n", restore_ms);
  std::printf("peak resident memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
  std::uintmax_t bytes = 0;
  // Counts the files directly in the directory, not in subdirectories, while the stores are still
  // open.
  for (const auto& e : fs::directory_iterator(dir)) bytes += e.is_regular_file() ? e.file_size() : 0;
  std::printf("store files: %.1f MB\n", bytes / 1e6);
  // Lets go of the stores before the directory under them is deleted.
  stores = {};
  fs::remove_all(dir);
  return 0;
}
