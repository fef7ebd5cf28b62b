#pragma once
// An Olm account: the device's long-lived identity keys (Curve25519 for Olm, Ed25519 for
// signing), its one-time keys and its fallback key.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "matrix/crypto/olm/session.hpp"
#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::olm {

constexpr std::size_t kMaxOneTimeKeys = 100;

struct InboundSession {
  Session session;
  Bytes plaintext;
};

class Account {
 public:
  // Consumes 64 random bytes: the Ed25519 seed, then the Curve25519 private key.
  static Account create(RandomSource& random = system_random());

  const Curve25519KeyPair& curve25519() const { return curve25519_; }
  const Ed25519KeyPair& ed25519() const { return ed25519_; }
  std::string curve25519_key() const;  // unpadded base64
  std::string ed25519_key() const;     // unpadded base64
  // {"curve25519": ..., "ed25519": ...}
  nlohmann::json identity_keys() const;

  std::string sign(std::string_view message) const;  // unpadded base64 signature

  // Adds `count` one-time keys (32 random bytes each). Beyond kMaxOneTimeKeys the oldest go.
  void generate_one_time_keys(std::size_t count, RandomSource& random = system_random());
  // Unpublished one-time keys as key id → public key (both unpadded base64).
  std::map<std::string, std::string> one_time_keys() const;
  std::size_t one_time_key_count() const { return one_time_keys_.size(); }

  // A new fallback key replaces the current one; the previous one stays usable until forgotten.
  void generate_fallback_key(RandomSource& random = system_random());
  // The current fallback key as key id → public key while it is not yet published (else empty).
  std::map<std::string, std::string> unpublished_fallback_key() const;
  void forget_old_fallback_key();

  void mark_keys_as_published();

  // Starts a session towards another device (see Session::create_outbound).
  Session create_outbound_session(ByteView their_identity_key, ByteView their_one_time_key,
                                  RandomSource& random = system_random()) const;

  // Creates a session from a received pre-key message and decrypts it. When
  // `their_identity_key` is given, the message must carry exactly that key. The one-time key
  // used is removed only after the message decrypted (fallback keys stay).
  InboundSession create_inbound_session(ByteView prekey_message, const Key32* their_identity_key = nullptr);

  Bytes serialise() const;
  static Account deserialise(ByteView data);

 private:
  struct OneTimeKey {
    std::uint32_t id = 0;
    bool published = false;
    Curve25519KeyPair key;
  };
  static std::string key_id(std::uint32_t id);
  const OneTimeKey* find_key(ByteView public_key) const;

  Ed25519KeyPair ed25519_;
  Curve25519KeyPair curve25519_;
  std::deque<OneTimeKey> one_time_keys_;  // newest first
  std::uint32_t next_key_id_ = 0;
  std::optional<OneTimeKey> fallback_;
  std::optional<OneTimeKey> previous_fallback_;
};

}  // namespace matrix::crypto::olm
