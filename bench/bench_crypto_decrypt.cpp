// Decrypts N room events (default 1000) through the client's encryption, whose crypto store holds
// S inbound group sessions (default 5000), and prints the time per event and the store rows
// written per event, next to what one save of the whole state costs.
//   bench_crypto_decrypt [events] [sessions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "matrix/client.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/crypto/testing/key_server.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace matrix;
using namespace matrix::crypto;

namespace {

const std::string kMe = "@me:bench.example";
const std::string kDevice = "BENCHDEV";
const std::string kPeer = "@peer:bench.example";

std::string room(int i) { return "!room" + std::to_string(i) + ":bench.example"; }

runtime::awaitable<void> decrypt_all(std::shared_ptr<Encryption> e, const std::vector<std::pair<std::string, json>>* events) {
  for (const auto& [room_id, event] : *events) co_await e->decrypt_room_event(room_id, event);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (events <= 0 || sessions <= 0) {
    std::fprintf(stderr, "usage: bench_crypto_decrypt [events] [sessions]\n");
    return 2;
  }

  // The peer shares one room key per room with our device, as sync would deliver them.
  auto start = Clock::now();
  matrix::testing::KeyServer server;
  OlmMachine me = OlmMachine::create(kMe, kDevice);
  OlmMachine peer = OlmMachine::create(kPeer, "PEERDEV");
  server.run(me);
  server.run(peer);
  peer.update_tracked_users({kMe});
  server.run(peer);
  if (auto claim = peer.get_missing_sessions({kMe})) server.send(peer, {*claim});
  for (int i = 0; i < sessions; ++i) {
    server.send(peer, peer.share_room_key(room(i), {kMe}, {}, 0));
    if (i % 500 == 499) server.deliver(me);
  }
  server.deliver(me);
  std::vector<std::pair<std::string, json>> to_decrypt;
  for (int i = 0; i < events; ++i) {
    const std::string r = room(i % sessions);
    json content = peer.encrypt_room_event(r, "m.room.message", {{"msgtype", "m.text"}, {"body", "message " + std::to_string(i)}});
    to_decrypt.push_back({r, {{"type", "m.room.encrypted"}, {"sender", kPeer}, {"event_id", "$e" + std::to_string(i)},
                              {"origin_server_ts", 1700000000000 + i}, {"room_id", r}, {"content", std::move(content)}}});
  }
  std::size_t whole_bytes = 0;
  const StateChanges all = me.all_records();
  for (const auto& [key, text] : all.records) whole_bytes += text->size();
  std::printf("setup: %d room keys shared in %.1f s; the whole state is %zu records, %.1f MB\n", sessions,
              seconds_since(start), all.size(), whole_bytes / 1e6);

  // Our client over a real crypto store holding that state.
  const fs::path dir = fs::temp_directory_path() / ("velto-bench-crypto-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 0;
  {
    auto stores = std::make_shared<store::AccountStores>(store::AccountStores::open(dir, "bench passphrase"));
    stores->crypto->transaction([&] {
      for (const auto& [key, text] : all.records) stores->crypto->put(key.collection, key.group, key.id, *text);
    });
    auto client = Client::create(runtime::worker(), core::Url::parse("http://127.0.0.1:9"));
    client->restore_session(auth::Session{UserId::parse(kMe), DeviceId::parse(kDevice), "token", std::nullopt});
    client->set_extension(stores);
    start = Clock::now();
    auto encryption = runtime::block_on(Encryption::for_client(client));
    std::printf("load: %.2f s\n", seconds_since(start));

    const std::int64_t rows_before = stores->crypto->rows_changed();
    start = Clock::now();
    runtime::block_on(decrypt_all(encryption, &to_decrypt));
    const double took = seconds_since(start);
    const std::int64_t rows = stores->crypto->rows_changed() - rows_before;
    std::printf("decrypt: %d events in %.3f s, %.1f us per event, %.2f rows written per event\n", events, took,
                took * 1e6 / events, static_cast<double>(rows) / events);
    if (rows != events) status = 1;  // one replay record per new event, nothing else

    // For comparison: what saving the whole state once per event costs (the state as one value).
    json whole = json::object();
    for (const auto& [key, text] : all.records) whole[key.collection + "/" + key.group + "/" + key.id] = *text;
    const std::string blob = whole.dump();
    constexpr int kWholeWrites = 20;
    start = Clock::now();
    for (int i = 0; i < kWholeWrites; ++i) stores->crypto->put_value("bench_whole_state", blob);
    std::printf("whole-state save for comparison: %.1f ms per save of %.1f MB\n", seconds_since(start) * 1e3 / kWholeWrites,
                blob.size() / 1e6);
  }
  fs::remove_all(dir);
  return status;
}
