#pragma once
// End-to-end encryption for one signed-in client: the encryption machine, kept in the client's
// extensions, with its state in the account's (encrypted) crypto store. Sync hands it every
// response (receive_sync), which only decrypts the to-device events and saves; key uploads and
// key queries go out from a task of their own, woken when the machine may have work, so a slow
// key endpoint never holds up sync. The room-send path uses share_room_key (which claims keys and
// sends /sendToDevice) and encrypt_room_event; timelines use decrypt_room_event.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "matrix/crypto/machine/machine.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/wake.hpp"

namespace matrix {
class Client;
namespace store {
class CryptoStore;
}
namespace sync {
struct SyncResponse;
class SyncService;
}  // namespace sync
}  // namespace matrix

namespace matrix::crypto {

class Encryption : public std::enable_shared_from_this<Encryption> {
 public:
  // Name under which an earlier version saved the machine's state whole; read once, then kept as
  // records.
  static constexpr const char* state_name = "olm_machine";

  // The client's encryption: the one kept in its extensions, or else the machine loaded from the
  // crypto store (a new device identity when the store holds none), kept there from now on.
  // Throws matrix::Error (state) when the client is not signed in, has no stores, or the store
  // holds the identity of another device.
  static boost::asio::awaitable<std::shared_ptr<Encryption>> for_client(std::shared_ptr<Client> client);

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  // This device's identity keys, unpadded base64. They never change.
  const std::string& identity_ed25519() const { return ed25519_; }
  const std::string& identity_curve25519() const { return curve25519_; }

  ~Encryption();

  // Feeds one sync response to the machine (to-device events, device-list changes, key counts),
  // saves its state and wakes the key-request task. Throws when the state cannot be saved, so
  // the sync asks for the same position again.
  boost::asio::awaitable<void> receive_sync(const sync::SyncResponse& response);
  // How long the first key requests wait for sync's first answer at most. A first start's key
  // upload makes the server note the new device in every room of the account; sent beside the
  // first sync request, it slows the server's answer with the first rooms down.
  static constexpr std::chrono::milliseconds kFirstKeyRequestsWithin{2'000};

  // Makes `sync` hand every response to this object first, and starts the key-request task; its
  // first round goes out after the first response (or kFirstKeyRequestsWithin at the latest).
  void attach_to(sync::SyncService& sync);
  // Starts the task that sends the key uploads and key queries the machine wants whenever it is
  // woken (after each sync response), and once at start: on the first wake, or after
  // `first_round_within` when none came. A failure is logged and tried again after a pause that
  // grows with each failure. Does nothing while the task runs.
  void start_key_requests(std::chrono::milliseconds first_round_within = std::chrono::milliseconds{0});
  // Stops the key-request task and returns once it has stopped.
  boost::asio::awaitable<void> stop();

  // Sends the key uploads and key queries the machine wants, one caller at a time, and reports
  // each answer back, until none is due. Throws the first request's failure.
  boost::asio::awaitable<void> send_outgoing_requests();

  // Before encrypting in a room: the device lists of `user_ids` are known, Olm sessions with
  // their devices exist (one-time keys claimed), and the room key has been sent to each of them.
  boost::asio::awaitable<void> share_room_key(std::string room_id, std::vector<std::string> user_ids,
                                              EncryptionSettings settings);
  // The m.room.encrypted content for an event; share_room_key must have run for the room.
  boost::asio::awaitable<nlohmann::json> encrypt_room_event(std::string room_id, std::string type,
                                                            nlohmann::json content);
  // The cleartext of an m.room.encrypted room event; throws DecryptionError with the reason.
  boost::asio::awaitable<DecryptedRoomEvent> decrypt_room_event(std::string room_id, nlohmann::json event);

  // The room's next message uses a new room key.
  boost::asio::awaitable<void> invalidate_room_key(std::string room_id);

  // Rooms whose full member list was fetched from the server in this run.
  bool members_loaded(const std::string& room_id) const;
  void set_members_loaded(const std::string& room_id);

 private:
  Encryption(std::weak_ptr<Client> client, std::shared_ptr<store::CryptoStore> store, OlmMachine machine);
  // Writes what the machine changed since the last save, in one transaction; the caller holds
  // machine_mutex_.
  boost::asio::awaitable<void> save_locked();
  boost::asio::awaitable<nlohmann::json> send_request(const OutgoingRequest& request);
  // Sends requests made by the machine and reports the answers.
  boost::asio::awaitable<void> send_and_mark(std::vector<OutgoingRequest> requests);

  std::weak_ptr<Client> client_;
  std::shared_ptr<store::CryptoStore> store_;
  std::string user_id_, device_id_, ed25519_, curve25519_;

  runtime::AsyncMutex machine_mutex_;   // guards machine_ and the saving of its state
  OlmMachine machine_;
  runtime::AsyncMutex outgoing_mutex_;  // one sender of the machine's pending requests at a time
  runtime::AsyncMutex share_mutex_;     // one room-key share at a time

  std::shared_ptr<runtime::WakeNotifier> key_requests_due_ = std::make_shared<runtime::WakeNotifier>();
  std::mutex task_mutex_;
  runtime::TaskHandle key_task_;

  mutable std::mutex members_mutex_;
  std::set<std::string> members_loaded_;
};

}  // namespace matrix::crypto
