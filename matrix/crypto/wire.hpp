#pragma once
// The binary encoding of Olm and Megolm messages: a version byte followed by protobuf-style
// fields (a tag byte, then a varint or a varint length and bytes), then a MAC and, for group
// messages, an Ed25519 signature. Decoders skip unknown fields, as the format allows.
#include <cstdint>
#include <optional>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::wire {

constexpr std::uint8_t kVersion = 3;
constexpr std::size_t kMacLength = 8;
constexpr std::size_t kSignatureLength = 64;

// An Olm message: the authenticated part (version .. ciphertext) followed by the MAC.
struct OlmMessage {
  std::uint8_t version = 0;
  std::optional<Bytes> ratchet_key;
  std::optional<std::uint32_t> chain_index;
  std::optional<Bytes> ciphertext;
  ByteView authenticated;  // bytes covered by the MAC (points into the decoded input)
  ByteView mac;
};
Bytes encode_olm_message(ByteView ratchet_key, std::uint32_t chain_index, ByteView ciphertext);  // without MAC
OlmMessage decode_olm_message(ByteView message);  // throws CryptoError(malformed)

struct PreKeyMessage {
  std::uint8_t version = 0;
  std::optional<Bytes> one_time_key;
  std::optional<Bytes> base_key;
  std::optional<Bytes> identity_key;
  std::optional<Bytes> message;  // an encoded OlmMessage
};
Bytes encode_prekey_message(ByteView one_time_key, ByteView base_key, ByteView identity_key, ByteView message);
PreKeyMessage decode_prekey_message(ByteView message);

struct GroupMessage {
  std::uint8_t version = 0;
  std::optional<std::uint32_t> message_index;
  std::optional<Bytes> ciphertext;
  ByteView authenticated;  // version .. ciphertext, covered by the MAC
  ByteView mac;
  ByteView signed_part;  // version .. MAC, covered by the signature
  ByteView signature;
};
Bytes encode_group_message(std::uint32_t message_index, ByteView ciphertext);  // without MAC and signature
GroupMessage decode_group_message(ByteView message);

}  // namespace matrix::crypto::wire
