#pragma once
// The encryption machine: everything end-to-end encryption decides, with no network and no
// storage of its own. The client feeds it what sync delivers (receive_sync_changes), asks it for
// the requests it wants sent (outgoing_requests, get_missing_sessions, share_room_key), sends
// them and reports each answer back (mark_request_as_sent). Room events are encrypted and
// decrypted through it. After each call that changes it, take_changes() hands back exactly the
// records to write (or remove), for the encrypted crypto store to save in one transaction.
//
// The parts behind this facade: AccountKeys (identity, one-time and fallback keys), DeviceTracker
// (device lists and key queries), OlmSessions (Olm sessions per peer device), GroupSessions
// (Megolm room keys and what belongs with them).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/core/error.hpp"
#include "matrix/crypto/machine/account_keys.hpp"
#include "matrix/crypto/machine/device_keys.hpp"
#include "matrix/crypto/machine/device_tracker.hpp"
#include "matrix/crypto/machine/group_sessions.hpp"
#include "matrix/crypto/machine/olm_sessions.hpp"
#include "matrix/crypto/machine/records.hpp"
#include "matrix/crypto/machine/requests.hpp"
#include "matrix/crypto/random.hpp"

namespace matrix::crypto {

struct EncryptionSettings {
  std::int64_t rotation_period_ms = 604'800'000;  // one week
  std::uint64_t rotation_period_messages = 100;
};

struct SyncChanges {
  std::vector<nlohmann::json> to_device_events;
  std::vector<std::string> changed_users;  // device_lists.changed
  std::vector<std::string> left_users;     // device_lists.left
  std::optional<std::map<std::string, std::uint64_t>> one_time_key_counts;
  std::optional<std::vector<std::string>> unused_fallback_key_types;
};

// A to-device event after Olm decryption and the sender checks.
struct DecryptedToDevice {
  std::string sender;
  std::string sender_curve25519_key;
  std::string sender_ed25519_key;  // as claimed inside the encrypted payload, checked against known devices
  std::string type;
  nlohmann::json content;
};

struct RoomKeyReceived {
  std::string room_id;
  std::string session_id;
  std::string sender_curve25519_key;
  std::uint32_t first_known_index = 0;
};

struct SyncOutcome {
  // Plain to-device events as received, encrypted ones as {"sender","type","content"} of their
  // decrypted payload. Events that could not be decrypted or failed a check are left out (and
  // logged).
  std::vector<nlohmann::json> to_device_events;
  std::vector<RoomKeyReceived> room_keys;
};

struct DecryptedRoomEvent {
  nlohmann::json event;  // the original event with the decrypted "type" and "content"
  std::string sender_curve25519_key;
  std::string sender_claimed_ed25519_key;
  std::string session_id;
  std::uint32_t message_index = 0;
  // The sender's device that owns the session, when our device list for the sender knows it.
  std::optional<std::string> sender_device;
};

// Why a room event could not be decrypted.
class DecryptionError : public matrix::Error {
 public:
  enum class Reason {
    unsupported_algorithm,
    malformed,             // the event or its payload is not well-formed
    missing_room_key,      // we hold no key for this session
    withheld,              // the sender told us it will not send the key (m.room_key.withheld)
    unknown_message_index, // our key starts after this message
    replayed_index,        // this index was already used by a different event
    tampered,              // signature or MAC does not verify
    wrong_room,            // the payload names another room
  };
  DecryptionError(Reason reason, std::string message)
      : matrix::Error(matrix::Error::Kind::protocol, std::move(message)), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

class OlmMachine {
 public:
  // A new device identity. The random source is kept for later key generation.
  static OlmMachine create(std::string user_id, std::string device_id, RandomSource& random = system_random());
  // The machine saved as records (every collection of collections()). Throws CryptoError
  // (malformed) when a record is damaged or the account is missing.
  static OlmMachine from_records(const StoredRecords& stored, RandomSource& random = system_random());
  // The collections the machine stores its records in.
  static const std::vector<std::string>& collections();
  // A state an earlier version saved whole, as one JSON object.
  static OlmMachine import_state(const nlohmann::json& state, RandomSource& random = system_random());

  const std::string& user_id() const { return account_.user_id(); }
  const std::string& device_id() const { return account_.device_id(); }
  std::string identity_curve25519() const { return account_.account().curve25519_key(); }
  std::string identity_ed25519() const { return account_.account().ed25519_key(); }  // unpadded base64, 43 chars
  // Our device-keys object, signed by our Ed25519 key.
  nlohmann::json device_keys() const { return account_.device_keys(); }
  // How many one-time keys the server last said it holds; unknown until it has said.
  std::optional<std::uint64_t> server_one_time_key_count() const { return account_.server_key_count(); }

  // --- sync input and requests ---
  SyncOutcome receive_sync_changes(const SyncChanges& changes);
  // Key upload and key query requests that are due at `now_ms`. A request stays pending (and is
  // returned again) until it is marked as sent.
  std::vector<OutgoingRequest> outgoing_requests(std::int64_t now_ms);
  // The server's answer to a request returned by this machine.
  void mark_request_as_sent(std::string_view request_id, const nlohmann::json& response);

  // --- device lists ---
  // Starts tracking these users' devices; new ones are queried on the next outgoing_requests().
  void update_tracked_users(const std::vector<std::string>& user_ids);
  bool is_user_tracked(std::string_view user_id) const { return devices_.is_tracked(user_id); }
  std::vector<Device> devices(std::string_view user_id) const { return devices_.devices(user_id); }
  std::optional<Device> device(std::string_view user_id, std::string_view device_id) const;

  // --- Olm ---
  // A /keys/claim request for the devices of these users we have no Olm session with, if any.
  std::optional<OutgoingRequest> get_missing_sessions(const std::vector<std::string>& user_ids);
  // The m.room.encrypted content carrying `type`/`content` to one device (needs an Olm session).
  nlohmann::json encrypt_to_device(const Device& device, std::string_view type, const nlohmann::json& content);
  // Decrypts an m.room.encrypted to-device event and checks who sent it. Throws CryptoError.
  DecryptedToDevice decrypt_to_device(const nlohmann::json& event);

  // --- Megolm ---
  // Makes sure the room has a current outbound session and shares it with every device of
  // `user_ids` (those allowed to read the room) that does not have it yet and that we hold an
  // Olm session with; devices we have no Olm session with are told once, by an
  // m.room_key.withheld notice with code m.no_olm. Returns the /sendToDevice requests to send.
  std::vector<OutgoingRequest> share_room_key(const std::string& room_id, const std::vector<std::string>& user_ids,
                                              const EncryptionSettings& settings, std::int64_t now_ms);
  // The room's outbound session is not used again (membership changed, or asked to rotate).
  void invalidate_group_session(const std::string& room_id) { groups_.drop_outbound(room_id); }
  // The m.room.encrypted content for a room event. share_room_key must have run for the room.
  nlohmann::json encrypt_room_event(const std::string& room_id, std::string_view type, const nlohmann::json& content);
  // Decrypts an m.room.encrypted room event. Throws DecryptionError with the reason.
  DecryptedRoomEvent decrypt_room_event(const std::string& room_id, const nlohmann::json& event);

  // --- state ---
  // The records changed since the last call (secrets included: store them only encrypted).
  StateChanges take_changes();
  // Every record, for a first save.
  StateChanges all_records() const;
  // Changes a failed save could not write: handed out again by the next take_changes(), under
  // anything newer for the same record.
  void restore_unsaved(StateChanges changes);

 private:
  explicit OlmMachine(RandomSource& random, AccountKeys account) : random_(&random), account_(std::move(account)) {}

  struct Pending {
    OutgoingRequest request;
    std::int64_t made_ms = 0;
  };
  OwnIdentity own_identity() const;
  std::string next_request_id();
  bool pending(OutgoingRequest::Type type) const;
  void handle_keys_claim(const nlohmann::json& response);
  void handle_room_key(const DecryptedToDevice& event, SyncOutcome& outcome);

  RandomSource* random_;
  AccountKeys account_;
  DeviceTracker devices_;
  OlmSessions olm_;
  GroupSessions groups_;
  std::map<std::string, Pending> pending_;  // by request id
  StateChanges unsaved_;
};

}  // namespace matrix::crypto
