#pragma once
// Megolm group sessions. The sender holds an outbound session (ratchet + Ed25519 signing key)
// and shares it as a "session key"; each receiver keeps an inbound session that can decrypt
// from the index it was shared at onwards and can be exported from any later index.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/crypto/megolm/ratchet.hpp"
#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::megolm {

class OutboundGroupSession {
 public:
  // Consumes 160 random bytes: the 128-byte ratchet, then the Ed25519 seed.
  static OutboundGroupSession create(RandomSource& random = system_random());

  std::string session_id() const;  // the public signing key, unpadded base64
  std::uint32_t message_index() const { return ratchet_.counter; }
  // The sharing form (version 2, signed) at the current index, unpadded base64.
  std::string session_key() const;
  // Encrypts, signs and advances the ratchet. Returns the binary message.
  Bytes encrypt(ByteView plaintext);

  Bytes serialise() const;
  static OutboundGroupSession deserialise(ByteView data);

 private:
  Ratchet ratchet_;
  Ed25519KeyPair signing_key_;
};

class InboundGroupSession {
 public:
  // From the signed sharing form (as sent in m.room_key); throws CryptoError on a bad signature.
  static InboundGroupSession from_session_key(std::string_view session_key_base64);
  // From the unsigned export form (key backup, key files, forwarded keys).
  static InboundGroupSession import(std::string_view exported_base64);

  std::string session_id() const;
  std::uint32_t first_known_index() const { return initial_.counter; }
  // True when the session came with its signature or a message it decrypted has verified.
  bool is_verified() const { return verified_; }

  struct Decrypted {
    Bytes plaintext;
    std::uint32_t message_index = 0;
  };
  // Checks the signature and the MAC, then decrypts. Throws CryptoError: bad_signature,
  // bad_mac, unknown_index (older than the first known index) or malformed.
  Decrypted decrypt(ByteView message);

  // The export form starting at `index` (>= first_known_index), unpadded base64.
  std::string export_at(std::uint32_t index) const;

  Bytes serialise() const;
  // The same form without the ratchet kept for reading in order (it starts again from the first
  // known index): what a store keeps, so reading a message need not rewrite the session.
  Bytes serialise_initial() const;
  static InboundGroupSession deserialise(ByteView data);

 private:
  Ratchet initial_;  // the earliest state we know
  Ratchet latest_;   // a later state, kept so decrypting in order stays cheap
  Key32 signing_key_{};
  bool verified_ = false;
};

// Remembers which event each (session, index) decrypted for, so a message index reused by a
// different event is recognised as a replay.
class ReplayGuard {
 public:
  // Records the use; throws CryptoError(replayed_index) when the index was used by another event.
  // True when the use is new (nothing was recorded for that index yet).
  bool check(std::string_view session_id, std::uint32_t index, std::string_view event_id, std::int64_t origin_server_ts);

  // What it remembers, for storing and restoring.
  struct Entry {
    std::string session_id;
    std::uint32_t index = 0;
    std::string event_id;
    std::int64_t origin_server_ts = 0;
  };
  std::vector<Entry> entries() const;
  void restore(const Entry& entry);

 private:
  struct Use {
    std::string event_id;
    std::int64_t ts = 0;
  };
  std::map<std::pair<std::string, std::uint32_t>, Use> seen_;
};

}  // namespace matrix::crypto::megolm
