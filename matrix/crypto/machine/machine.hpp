#pragma once
// The encryption machine: everything end-to-end encryption decides, with no network and no
// storage of its own. The client feeds it what sync delivers (receive_sync_changes), asks it for
// the requests it wants sent (outgoing_requests, get_missing_sessions, share_room_key), sends
// them and reports each answer back (mark_request_as_sent). Room events are encrypted and
// decrypted through it. Its whole state can be exported for the encrypted crypto store.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/core/error.hpp"
#include "matrix/crypto/machine/device_keys.hpp"
#include "matrix/crypto/megolm/group_session.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/random.hpp"

namespace matrix::crypto {

struct OutgoingRequest {
  enum class Type { keys_upload, keys_query, keys_claim, to_device };
  std::string id;      // also the transaction id of to-device requests
  Type type = Type::keys_upload;
  std::string method;  // "POST" or "PUT"
  std::string path;    // below the homeserver's base URL; every segment is already URL-safe
  nlohmann::json body;
};

// A device whose keys were published with a valid self-signature.
struct Device {
  std::string user_id;
  std::string device_id;
  std::string curve25519_key;
  std::string ed25519_key;
  std::optional<std::string> display_name;
  nlohmann::json keys;  // the signed device-keys object as received
};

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

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  std::string identity_curve25519() const { return account_.curve25519_key(); }
  std::string identity_ed25519() const { return account_.ed25519_key(); }  // unpadded base64, 43 chars
  // Our device-keys object, signed by our Ed25519 key.
  nlohmann::json device_keys() const;

  // --- sync input and requests ---
  SyncOutcome receive_sync_changes(const SyncChanges& changes);
  // Key upload and key query requests that are due. A request stays pending (and is returned
  // again) until it is marked as sent.
  std::vector<OutgoingRequest> outgoing_requests();
  // The server's answer to a request returned by this machine.
  void mark_request_as_sent(std::string_view request_id, const nlohmann::json& response);

  // --- device lists ---
  // Starts tracking these users' devices; new ones are queried on the next outgoing_requests().
  void update_tracked_users(const std::vector<std::string>& user_ids);
  bool is_user_tracked(std::string_view user_id) const;
  std::vector<Device> devices(std::string_view user_id) const;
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
  void invalidate_group_session(const std::string& room_id);
  // The m.room.encrypted content for a room event. share_room_key must have run for the room.
  nlohmann::json encrypt_room_event(const std::string& room_id, std::string_view type, const nlohmann::json& content);
  // Decrypts an m.room.encrypted room event. Throws DecryptionError with the reason.
  DecryptedRoomEvent decrypt_room_event(const std::string& room_id, const nlohmann::json& event);

  // Whole state, secrets included: store it only encrypted.
  nlohmann::json export_state() const;
  static OlmMachine import_state(const nlohmann::json& state, RandomSource& random = system_random());

 private:
  explicit OlmMachine(RandomSource& random) : random_(&random) {}

  struct OutboundGroup {
    megolm::OutboundGroupSession session;
    std::int64_t created_ms = 0;
    std::uint64_t messages = 0;
    std::set<std::pair<std::string, std::string>> shared_with;
  };
  struct InboundGroup {
    megolm::InboundGroupSession session;
    std::string sender_key;
    std::string sender_ed25519;
  };

  void top_up_keys();
  OutgoingRequest make_upload_request();
  void handle_keys_query(const nlohmann::json& request, const nlohmann::json& response);
  void handle_keys_claim(const nlohmann::json& response);
  void handle_room_key(const DecryptedToDevice& event, SyncOutcome& outcome);
  std::string next_request_id();
  const Device* find_device_by_curve_key(std::string_view user_id, std::string_view curve_key) const;
  void add_inbound(const std::string& room_id, megolm::InboundGroupSession session, std::string sender_key,
                   std::string sender_ed25519);

  RandomSource* random_;
  std::string user_id_;
  std::string device_id_;
  olm::Account account_;
  bool device_keys_uploaded_ = false;
  std::optional<std::uint64_t> server_key_count_;
  bool fallback_needed_ = true;
  std::map<std::string, OutgoingRequest> pending_;  // by request id

  std::map<std::string, bool> tracked_users_;  // user → device list outdated
  std::map<std::string, std::map<std::string, Device>> devices_;
  std::map<std::string, std::vector<olm::Session>> olm_sessions_;  // by peer curve key, most recently used first

  std::map<std::string, OutboundGroup> outbound_;                        // by room
  std::map<std::pair<std::string, std::string>, InboundGroup> inbound_;  // by (room, session id)
  megolm::ReplayGuard replay_guard_;
  std::set<std::pair<std::string, std::string>> no_olm_notified_;        // (user, device)
  std::map<std::pair<std::string, std::string>, std::string> withheld_;  // (room, session) → code
};

}  // namespace matrix::crypto
