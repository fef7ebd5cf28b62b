#pragma once
// The sync loop: sends sliding-sync requests, applies each answer to the stores and tells
// subscribers what changed. It keeps going across network failures (with growing pauses),
// starts the room list afresh when the server has forgotten the position, and stops with an
// error only for failures that waiting cannot fix.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "matrix/sync/apply.hpp"
#include "matrix/sync/request.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

namespace matrix {
class Client;
}

namespace matrix::sync {

enum class SyncState {
  idle,        // never started
  running,     // syncing, or waiting to try again after a failure
  error,       // stopped by a failure that retrying cannot fix (see SyncService::error)
  terminated,  // stopped by stop()
};

const char* to_string(SyncState s);

// The text of the error when the server has no sliding-sync endpoint.
inline constexpr const char* no_sliding_sync_text = "the homeserver does not support sliding sync";

// Sends one sliding-sync request with this body and position and a long-poll timeout; returns
// the server's JSON answer or throws matrix::Error (a refusal carries its errcode).
using SyncTransport = std::function<boost::asio::awaitable<nlohmann::json>(
    nlohmann::json body, std::optional<std::string> pos, std::chrono::milliseconds timeout)>;

// The transport of a signed-in client (its access token, renewed when it expires). Holds the
// client weakly, so a service kept in the client's extensions does not keep it alive.
SyncTransport make_client_sync_transport(const std::shared_ptr<Client>& client);

struct SyncSettings {
  RequestSettings request;
  std::chrono::milliseconds poll_timeout{30'000};  // how long the server may hold a request
  std::chrono::milliseconds backoff_min{500};      // first pause after a failure, doubled each time
  std::chrono::milliseconds backoff_max{30'000};
};

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  // How many undelivered items a subscriber may hold before it is told it lagged.
  static constexpr std::size_t stream_capacity = 64;
  // Receives every response before it is applied; when it throws, the response is not applied
  // and the same position is requested again, so to-device events are never lost.
  using EncryptionHandler = std::function<boost::asio::awaitable<void>(const SyncResponse&)>;

  // `rooms` is the room cache over `state` (loaded from it here when null: blocking).
  static std::shared_ptr<SyncService> create(SyncTransport transport, std::string own_user_id,
                                             std::shared_ptr<store::StateStore> state,
                                             std::shared_ptr<store::EventCacheStore> events,
                                             SyncSettings settings = {}, std::shared_ptr<RoomCache> rooms = nullptr);
  // The service of a signed-in client over the stores kept in its extensions
  // (client->set_extension(std::shared_ptr<store::AccountStores>)). Throws matrix::Error (state)
  // when the client is not signed in or has no stores.
  static std::shared_ptr<SyncService> for_client(const std::shared_ptr<Client>& client, SyncSettings settings = {});
  ~SyncService();

  // Starts the loop in the background (resuming from the stored position) and returns. Does
  // nothing while it runs.
  boost::asio::awaitable<void> start();
  // Stops the loop and returns once it has stopped. The state becomes terminated.
  boost::asio::awaitable<void> stop();

  SyncState state() const;
  // The rooms as the last applied response left them (the store's records before the first).
  const std::shared_ptr<RoomCache>& room_cache() const { return room_cache_; }
  const std::string& own_user_id() const { return own_user_id_; }
  // The text of the failure that stopped the loop, while the state is error.
  std::optional<std::string> error() const;

  // What each applied response changed, sent after it was written. A subscriber told "lagged"
  // re-reads what it shows from the stores.
  runtime::Subscriber<std::shared_ptr<const SyncChanges>> subscribe();
  // The state from now on: a lagged subscriber then gets the current state as its reset.
  runtime::Subscriber<SyncState> subscribe_state();

  // Changes the client made to a room itself, once the server accepted them (a membership, a
  // tag): `edit` gets the room's record as the cache holds it and the state store, changes the
  // record and writes what else belongs to the change to the store. It runs one at a time with
  // the responses' apply step, so neither undoes the other. The record is written and cached and
  // sent to the subscribers as a local change, so lists show it before sync brings it back, and
  // sync's copy then changes nothing. Nothing happens for a room the cache does not hold.
  using LocalEdit = std::function<void(store::RoomInfo&, store::StateStore&)>;
  boost::asio::awaitable<void> record_local(std::string room_id, LocalEdit edit);
  // The room is forgotten: its record leaves the store and the cache, and the subscribers get a
  // local change naming it, which lists take as the room gone.
  boost::asio::awaitable<void> forget_local(std::string room_id);
  void set_encryption_handler(EncryptionHandler handler);

 private:
  SyncService(SyncTransport transport, std::string own_user_id, std::shared_ptr<store::StateStore> state,
              std::shared_ptr<store::EventCacheStore> events, SyncSettings settings, std::shared_ptr<RoomCache> rooms);
  boost::asio::awaitable<void> run(std::uint64_t generation);
  void set_state(SyncState s, std::optional<std::string> error = std::nullopt, std::uint64_t generation = 0);
  boost::asio::awaitable<void> pause(int failures, std::optional<std::chrono::milliseconds> at_least = {});
  void send_local(std::string room_id, RoomChanges reasons);

  SyncTransport transport_;
  std::string own_user_id_;
  std::shared_ptr<store::StateStore> state_store_;
  std::shared_ptr<store::EventCacheStore> event_store_;
  std::shared_ptr<RoomCache> room_cache_;
  SyncSettings settings_;

  mutable std::mutex mutex_;
  // Held while a response is applied or a local change recorded (on the blocking pool).
  std::mutex apply_mutex_;
  SyncState state_ = SyncState::idle;
  std::optional<std::string> error_;
  std::uint64_t generation_ = 0;  // counts starts, so a stopped loop cannot change a newer one's state
  runtime::TaskHandle task_;
  EncryptionHandler encryption_handler_;
  runtime::Broadcast<std::shared_ptr<const SyncChanges>> changes_{stream_capacity};
  // state_ and error_ change inside states_.send_with, so a reset reads them in step with the items.
  runtime::Broadcast<SyncState> states_;
};

// SyncService::record_local for a client's room; a client that does not sync has its stored
// record changed alone. Throws store::StoreError when the store cannot be written.
boost::asio::awaitable<void> record_local(const std::shared_ptr<Client>& client, std::string room_id,
                                          SyncService::LocalEdit edit);

}  // namespace matrix::sync
