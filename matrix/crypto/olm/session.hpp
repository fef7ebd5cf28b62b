#pragma once
// An Olm session: the double ratchet between two devices. The side that starts it (with the
// peer's identity key and one of its one-time keys) sends pre-key messages until it hears back;
// the other side creates its session from the first pre-key message (see Account).
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "matrix/crypto/primitives.hpp"
#include "matrix/crypto/wire.hpp"

namespace matrix::crypto::olm {

enum class MessageType : int { prekey = 0, normal = 1 };

struct Message {
  MessageType type = MessageType::normal;
  Bytes body;  // the binary message; Matrix carries it as unpadded base64
};

// Bounds that keep a hostile or broken peer from making us store or compute without limit.
constexpr std::size_t kMaxReceiverChains = 5;
constexpr std::size_t kMaxSkippedMessageKeys = 40;
constexpr std::uint32_t kMaxMessageGap = 2000;

class Session {
 public:
  // Starts a session towards a device: consumes 64 random bytes (the base key, then the first
  // ratchet key).
  static Session create_outbound(const Curve25519KeyPair& our_identity, ByteView their_identity_key,
                                 ByteView their_one_time_key, RandomSource& random = system_random());

  // The receiving half, from a decoded pre-key message whose fields have been checked; the
  // caller then decrypts the inner message (Account::create_inbound_session does both).
  static Session create_inbound(const Curve25519KeyPair& our_identity, const Curve25519KeyPair& our_one_time_key,
                                const wire::PreKeyMessage& message);

  // Unpadded base64 of SHA-256(initiator identity key | base key | one-time key); equal on both sides.
  std::string session_id() const;

  // True when a pre-key message was made for this session (same one-time, base and, when
  // given and present, identity key).
  bool matches_inbound(ByteView prekey_message, const Key32* their_identity_key = nullptr) const;

  bool has_received_message() const { return received_message_; }

  // Encrypts one message. Needs 32 random bytes when a new ratchet key is due, none otherwise.
  Message encrypt(ByteView plaintext, RandomSource& random = system_random());
  // Authenticates and decrypts. On any failure the session is left exactly as it was.
  Bytes decrypt(const Message& message);

  Bytes serialise() const;
  static Session deserialise(ByteView data);

 private:
  friend class Account;
  struct ChainKey {
    Key32 key{};
    std::uint32_t index = 0;
  };
  struct SenderChain {
    Curve25519KeyPair ratchet_key;
    ChainKey chain;
  };
  struct ReceiverChain {
    Key32 ratchet_key{};
    ChainKey chain;
  };
  struct SkippedKey {
    Key32 ratchet_key{};
    Key32 message_key{};
    std::uint32_t index = 0;
  };

  Bytes decrypt_normal(ByteView encoded);

  Key32 initiator_identity_key_{};
  Key32 base_key_{};
  Key32 one_time_key_{};
  bool received_message_ = false;
  Key32 root_key_{};
  std::optional<SenderChain> sender_;
  std::deque<ReceiverChain> receivers_;  // newest first
  std::deque<SkippedKey> skipped_;       // newest first
};

}  // namespace matrix::crypto::olm
