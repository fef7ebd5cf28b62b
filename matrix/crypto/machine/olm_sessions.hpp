#pragma once
// The Olm sessions with other devices, by the peer's Curve25519 key, the most recently used
// first: encryption uses the newest, decryption tries each, and a pre-key message nobody can
// read makes a new inbound session from our account.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/crypto/machine/account_keys.hpp"
#include "matrix/crypto/machine/records.hpp"
#include "matrix/crypto/olm/session.hpp"

namespace matrix::crypto {

class OlmSessions {
 public:
  static constexpr const char* collection = "olm_sessions";

  bool has_session(const std::string& peer_curve_key) const;
  // Starts using a new outbound session with this peer.
  void add(const std::string& peer_curve_key, olm::Session session);
  // Encrypts with the newest session; throws CryptoError(unknown_key) when there is none.
  olm::Message encrypt(const std::string& peer_curve_key, ByteView plaintext, RandomSource& random);

  // A decryption not yet kept: the caller checks the payload first, so a rejected message
  // neither advances a session nor uses up a one-time key.
  struct Decrypted {
    Bytes plaintext;
    std::string peer_curve_key;
    olm::Session session;
    std::optional<olm::Account> account;  // set when a new inbound session used a one-time key
  };
  Decrypted decrypt(const std::string& peer_curve_key, const olm::Message& message, const olm::Account& account) const;
  // Keeps the decryption: its session becomes the most recently used.
  void keep(Decrypted decrypted, AccountKeys& account);

  void take_changes(StateChanges& out);
  void all_records(StateChanges& out) const;
  void load(const StoredRecords& stored);

 private:
  struct Entry {
    std::string id;
    olm::Session session;
    std::uint64_t used = 0;  // higher is more recent; stored, so the order survives a restart
  };
  void put_front(const std::string& peer, olm::Session session);
  std::string record(const std::string& peer, const Entry& e) const;

  std::map<std::string, std::vector<Entry>> sessions_;  // most recently used first
  std::uint64_t next_use_ = 1;
  ChangedRecords changed_;
};

}  // namespace matrix::crypto
