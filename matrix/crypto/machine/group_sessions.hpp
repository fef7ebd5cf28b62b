#pragma once
// Megolm room keys: our outbound session per room (with whom it was shared), the inbound sessions
// we can read with, the record of which event used each message index (so a replayed index is
// caught), the keys senders told us they withheld, and the devices told once that they get no
// keys from us.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "matrix/crypto/machine/records.hpp"
#include "matrix/crypto/megolm/group_session.hpp"

namespace matrix::crypto {

class GroupSessions {
 public:
  static constexpr const char* inbound_collection = "inbound_group_sessions";
  static constexpr const char* outbound_collection = "outbound_group_sessions";
  static constexpr const char* replay_collection = "megolm_replay";
  static constexpr const char* withheld_collection = "withheld";
  static constexpr const char* no_olm_collection = "no_olm_notified";

  struct Outbound {
    megolm::OutboundGroupSession session;
    std::int64_t created_ms = 0;
    std::uint64_t messages = 0;
    std::set<std::pair<std::string, std::string>> shared_with;  // (user, device)
  };
  struct Inbound {
    megolm::InboundGroupSession session;
    std::string sender_key;
    std::string sender_ed25519;
  };

  // --- outbound ---
  Outbound* outbound(const std::string& room_id);
  Outbound& start_outbound(const std::string& room_id, Outbound session);
  void drop_outbound(const std::string& room_id);
  void mark_shared(const std::string& room_id, const std::string& user, const std::string& device);
  // Encrypts with the room's outbound session, which the caller made sure exists.
  Bytes encrypt(const std::string& room_id, ByteView plaintext);

  // --- inbound ---
  // Keeps the copy that reaches further back; never lets another sender take over a session id.
  // Returns false when the session was refused or we hold an older copy.
  bool add_inbound(const std::string& room_id, megolm::InboundGroupSession session, std::string sender_key,
                   std::string sender_ed25519);
  const Inbound* inbound(const std::string& room_id, const std::string& session_id) const;
  // Decrypts with the session (throws CryptoError) and checks the index against replays.
  megolm::InboundGroupSession::Decrypted decrypt(const std::string& room_id, const std::string& session_id,
                                                 ByteView ciphertext, const std::string& event_id, std::int64_t ts);

  // --- notices ---
  void set_withheld(const std::string& room_id, const std::string& session_id, const std::string& code);
  std::optional<std::string> withheld(const std::string& room_id, const std::string& session_id) const;
  // True the first time for a device.
  bool note_no_olm(const std::string& user, const std::string& device);

  void take_changes(StateChanges& out);
  void all_records(StateChanges& out) const;
  void load(const StoredRecords& stored);

 private:
  std::optional<std::string> inbound_record(const std::string& room, const std::string& session_id) const;
  std::optional<std::string> outbound_record(const std::string& room) const;

  std::map<std::string, Outbound> outbound_;                        // by room
  std::map<std::pair<std::string, std::string>, Inbound> inbound_;  // by (room, session id)
  megolm::ReplayGuard replay_;
  std::vector<megolm::ReplayGuard::Entry> new_replay_entries_;
  std::map<std::pair<std::string, std::string>, std::string> withheld_;  // (room, session) → code
  std::set<std::pair<std::string, std::string>> no_olm_notified_;        // (user, device)
  ChangedRecords changed_inbound_, changed_outbound_, changed_withheld_, changed_no_olm_;
};

}  // namespace matrix::crypto
