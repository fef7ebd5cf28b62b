// Olm and Megolm messages from other devices: the wire decoders, an Olm session and a Megolm
// inbound session decrypting them, and an account reading a pre-key message. The first byte picks
// the reader, the rest is the message. A message that fails must leave the session exactly as it
// was, so a forged message can never damage a working session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/megolm/group_session.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/session.hpp"
#include "matrix/crypto/test_util.hpp"
#include "matrix/crypto/wire.hpp"

namespace {

using namespace matrix::crypto;
using matrix::Bytes;
using matrix::ByteView;

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(ByteView part, ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Two devices with a session in both directions and a room key shared, made from fixed "random"
// bytes so a crashing input replays the same way. The fuzzed messages go to Alice's session (as
// answers from Bob), to Bob's account (as new pre-key messages) and to the group session.
struct Devices {
  testing::ScriptedRandom random{7};
  olm::Account alice = olm::Account::create(random);
  olm::Account bob = olm::Account::create(random);
  olm::Session alice_session;
  olm::Session bob_session;
  megolm::OutboundGroupSession sender = megolm::OutboundGroupSession::create(random);
  megolm::InboundGroupSession room_key = megolm::InboundGroupSession::from_session_key(sender.session_key());

  Devices() {
    bob.generate_one_time_keys(1, random);
    const Bytes key = base64_decode(bob.one_time_keys().begin()->second);
    alice_session = alice.create_outbound_session(bob.curve25519().public_key, key, random);
    bob_session = bob.create_inbound_session(alice_session.encrypt(as_bytes("hello"), random).body).session;
    // A one-time key left for pre-key messages to name.
    bob.generate_one_time_keys(1, random);
  }
};

Devices& devices() {
  static Devices d;
  return d;
}

void decode_olm(ByteView message) {
  try {
    const auto m = wire::decode_olm_message(message);
    check(within(m.authenticated, message) && within(m.mac, message));
    check(m.authenticated.size() + m.mac.size() == message.size());
  } catch (const CryptoError&) {
  }
}

void decode_prekey(ByteView message) {
  try {
    wire::decode_prekey_message(message);
  } catch (const CryptoError&) {
  }
}

void decode_group(ByteView message) {
  try {
    const auto m = wire::decode_group_message(message);
    check(within(m.authenticated, m.signed_part) && within(m.mac, m.signed_part));
    check(within(m.signed_part, message) && within(m.signature, message));
    check(m.signed_part.size() + m.signature.size() == message.size());
  } catch (const CryptoError&) {
  }
}

void olm_decrypt(ByteView message, olm::MessageType type) {
  olm::Session session = devices().alice_session;
  const Bytes before = session.serialise();
  try {
    session.decrypt({type, Bytes(message.begin(), message.end())});
  } catch (const CryptoError&) {
    check(session.serialise() == before);
  }
}

void prekey_session(ByteView message) {
  try {
    devices().bob.create_inbound_session(message);
  } catch (const CryptoError&) {
  }
}

void group_decrypt(ByteView message) {
  megolm::InboundGroupSession session = devices().room_key;
  const Bytes before = session.serialise();
  try {
    session.decrypt(message);
  } catch (const CryptoError&) {
    check(session.serialise() == before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView message(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: decode_olm(message); break;
    case 1: decode_prekey(message); break;
    case 2: decode_group(message); break;
    case 3: olm_decrypt(message, olm::MessageType::normal); break;
    case 4: olm_decrypt(message, olm::MessageType::prekey); break;
    case 5: prekey_session(message); break;
    case 6: group_decrypt(message); break;
  }
  return 0;
}
