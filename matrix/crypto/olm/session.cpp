/*
 * Runs the key schedule and message handling of a session. Both creation functions reach the same
 * root key and first chain key, one filling a sending chain and the other a receiving chain.
 * `encrypt` steps the sending chain, and when there is none it first derives one from the peer's
 * newest ratchet key. `decrypt` looks up the receiving chain by ratchet key or derives a new one,
 * and a new one clears the sending chain, so root key steps alternate between the sides. Received
 * messages change the stored state only after their MAC has been checked.
 */
#include "matrix/crypto/olm/session.hpp"

#include <algorithm>
#include <initializer_list>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/cipher.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/serial.hpp"

namespace matrix::crypto::olm {
namespace {

// These labels go into key derivation and keep its three uses apart. Both peers must use identical
// bytes, so changing one breaks every exchange with other implementations.
constexpr std::string_view kRootInfo = "OLM_ROOT";
constexpr std::string_view kRatchetInfo = "OLM_RATCHET";
constexpr std::string_view kKeysInfo = "OLM_KEYS";
// Two different HMAC inputs under one chain key give two unrelated outputs, so a message key kept
// for later does not reveal the chain key that follows it.
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

[[noreturn]] void fail(CryptoError::Kind kind, const char* what) { throw CryptoError(kind, what); }

// Checks the length and nothing else; `what` becomes the error text. Copying into an array means
// the result does not depend on the viewed buffer staying alive.
Key32 to_key(ByteView b, const char* what) {
  if (b.size() != 32) fail(CryptoError::Kind::malformed, what);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Splits 64 bytes of HKDF output into a root key and a chain key.
void split(Bytes& derived, Key32& root, Key32& chain) {
  // `derived` must hold at least 64 bytes: 0 to 31 become the root key and 32 to 63 the chain key.
  // It is wiped on the way out, so the caller cannot use it afterwards.
  std::copy_n(derived.begin(), 32, root.begin());
  std::copy_n(derived.begin() + 32, 32, chain.begin());
  wipe(derived);
}

// A new session's root key and first chain key from its three Diffie-Hellman results, taken in
// the order both sides agree on.
void derive_initial_keys(std::initializer_list<Key32> shared, Key32& root, Key32& chain) {
  // Three 32-byte results are joined into 96 bytes. Order counts, since the same three secrets in
  // another order would give different keys.
  Bytes secret;
  for (const Key32& part : shared) secret.insert(secret.end(), part.begin(), part.end());
  Bytes derived = hkdf_sha256(secret, {}, as_bytes(kRootInfo), 64);
  wipe(secret);
  split(derived, root, chain);
}

// The step is one-way: a chain key yields its own message key and later chain keys, but not
// earlier ones. Callers must take the message key before replacing the chain key.
Key32 message_key_of(const Key32& chain_key) { return hmac_sha256(chain_key, ByteView(&kMessageKeySeed, 1)); }
Key32 next_chain_key(const Key32& chain_key) { return hmac_sha256(chain_key, ByteView(&kChainKeySeed, 1)); }

// The MAC is checked before decryption, and since no result is inspected, a mismatch has to leave
// by exception. The caller must already have made sure that `ciphertext` is present.
Bytes decrypt_with(const Key32& message_key, const wire::OlmMessage& m) {
  const cipher::Keys keys = cipher::derive(message_key, kKeysInfo);
  cipher::verify_mac(keys, m.authenticated, m.mac);
  return aes256_cbc_decrypt(keys.aes_key, keys.iv, *m.ciphertext);
}

}  // namespace

Session Session::create_outbound(const Curve25519KeyPair& our_identity, ByteView their_identity_key,
                                 ByteView their_one_time_key, RandomSource& random) {
  const Key32 their_identity = to_key(their_identity_key, "identity key has the wrong length");
  const Key32 their_one_time = to_key(their_one_time_key, "one-time key has the wrong length");
  // The base key is drawn before the ratchet key. With a fixed random source this order decides
  // the resulting bytes, and the oracle tests depend on it.
  const Curve25519KeyPair base = Curve25519KeyPair::generate(random);
  Curve25519KeyPair ratchet = Curve25519KeyPair::generate(random);

  Session s;
  s.initiator_identity_key_ = our_identity.public_key;
  s.base_key_ = base.public_key;
  s.one_time_key_ = their_one_time;
  // The chain key starts as zeros and is filled in by the derivation below; its index starts at 0.
  // No receiving chain exists until the peer replies.
  SenderChain sender{std::move(ratchet), {}};
  // Triple Diffie-Hellman: identity/one-time, base/identity, base/one-time.
  derive_initial_keys({our_identity.shared_secret(their_one_time), base.shared_secret(their_identity),
                       base.shared_secret(their_one_time)},
                      s.root_key_, sender.chain.key);
  s.sender_ = std::move(sender);
  return s;
}

// Dereferences the identity key, base key and inner message without checking them, so the caller
// must have done so. The inner message's ratchet key is checked here because it is only decoded
// here.
Session Session::create_inbound(const Curve25519KeyPair& our_identity, const Curve25519KeyPair& our_one_time_key,
                                const wire::PreKeyMessage& message) {
  const Key32 their_identity = to_key(*message.identity_key, "identity key has the wrong length");
  const Key32 their_base = to_key(*message.base_key, "base key has the wrong length");
  const wire::OlmMessage inner = wire::decode_olm_message(*message.message);
  if (inner.version != wire::kVersion) fail(CryptoError::Kind::malformed, "unsupported message version");
  if (!inner.ratchet_key) fail(CryptoError::Kind::malformed, "message has no ratchet key");
  const Key32 their_ratchet = to_key(*inner.ratchet_key, "ratchet key has the wrong length");

  Session s;
  s.initiator_identity_key_ = their_identity;
  s.base_key_ = their_base;
  s.one_time_key_ = our_one_time_key.public_key;
  // The sender's ratchet key names the first receiving chain. `sender_` stays empty, so our first
  // reply makes a ratchet key of its own.
  ReceiverChain chain{their_ratchet, {}};
  // The same three agreements as the sender's, seen from this side.
  derive_initial_keys({our_one_time_key.shared_secret(their_identity), our_identity.shared_secret(their_base),
                       our_one_time_key.shared_secret(their_base)},
                      s.root_key_, chain.chain.key);
  // Nothing has been authenticated at this point. The session deserves to be kept only once the
  // inner message has decrypted with it.
  s.receivers_.push_front(chain);
  return s;
}

// Hashes only values fixed at creation, so the id stays the same through later ratchet steps and
// after a restore.
std::string Session::session_id() const {
  Bytes material;
  for (const Key32* k : {&initiator_identity_key_, &base_key_, &one_time_key_}) material.insert(material.end(), k->begin(), k->end());
  return base64_encode(sha256(material));
}

// Compares public keys without decrypting, so true does not mean that the message is genuine. The
// identity key inside the message may be missing, but the one-time and base keys may not.
bool Session::matches_inbound(ByteView prekey_message, const Key32* their_identity_key) const {
  try {
    const auto m = wire::decode_prekey_message(prekey_message);
    if (m.version != wire::kVersion || !m.one_time_key || !m.base_key) return false;
    if (their_identity_key && !constant_time_equal(*their_identity_key, initiator_identity_key_)) return false;
    if (m.identity_key && !constant_time_equal(*m.identity_key, initiator_identity_key_)) return false;
    return constant_time_equal(*m.one_time_key, one_time_key_) && constant_time_equal(*m.base_key, base_key_);
  } catch (const CryptoError&) {
    // A message that cannot be decoded simply does not match, which lets a caller try several
    // sessions without handling errors.
    return false;
  }
}

Message Session::encrypt(ByteView plaintext, RandomSource& random) {
  if (!sender_) {
    // Our turn to speak after hearing from the peer: a fresh ratchet key advances the root.
    if (receivers_.empty()) fail(CryptoError::Kind::malformed, "session has no chain to send on");
    Curve25519KeyPair ratchet = Curve25519KeyPair::generate(random);
    // Relies on the front of `receivers_` being the newest chain. The peer reaches the same secret
    // from its own ratchet private key and our new public one.
    Key32 secret = ratchet.shared_secret(receivers_.front().ratchet_key);
    Bytes derived = hkdf_sha256(secret, root_key_, as_bytes(kRatchetInfo), 64);
    wipe(secret);
    SenderChain sender{std::move(ratchet), {}};
    // Replaces the root key that was just used as input. The peer makes the same replacement when
    // it reads the first message of this chain.
    split(derived, root_key_, sender.chain.key);
    sender_ = std::move(sender);
  }
  // Stops before the counter could wrap to 0 and give two messages of one chain the same index.
  if (sender_->chain.index == UINT32_MAX) fail(CryptoError::Kind::limit, "sending chain exhausted");
  // With chain key K at index 0, the message gets the key derived from K, and the chain moves to
  // K's successor at index 1. The old index is saved first, since the message must carry 0.
  Key32 message_key = message_key_of(sender_->chain.key);
  const std::uint32_t index = sender_->chain.index;
  sender_->chain.key = next_chain_key(sender_->chain.key);
  ++sender_->chain.index;

  // The AES key, IV and MAC key come from the message key, which serves for a single message, so
  // no separate IV has to be sent.
  const cipher::Keys keys = cipher::derive(message_key, kKeysInfo);
  wipe(message_key);
  const Bytes ciphertext = aes256_cbc_encrypt(keys.aes_key, keys.iv, plaintext);
  Bytes body = wire::encode_olm_message(sender_->ratchet_key.public_key, index, ciphertext);
  // The MAC covers the whole encoded message and is therefore computed before it is appended.
  const auto tag = cipher::mac(keys, body);
  body.insert(body.end(), tag.begin(), tag.end());

  // Until the peer has been heard, it may not have a session yet, so each message repeats the
  // public keys needed to create one. The wrapped body already includes its MAC.
  if (received_message_) return {MessageType::normal, std::move(body)};
  return {MessageType::prekey, wire::encode_prekey_message(one_time_key_, base_key_, initiator_identity_key_, body)};
}

// For a pre-key message only the inner message is used. Whether the outer keys belong to this
// session is what `matches_inbound` answers.
Bytes Session::decrypt(const Message& message) {
  if (message.type == MessageType::normal) return decrypt_normal(message.body);
  const auto m = wire::decode_prekey_message(message.body);
  if (m.version != wire::kVersion) fail(CryptoError::Kind::malformed, "unsupported message version");
  if (!m.message) fail(CryptoError::Kind::malformed, "pre-key message has no inner message");
  return decrypt_normal(*m.message);
}

Bytes Session::decrypt_normal(ByteView encoded) {
  const wire::OlmMessage m = wire::decode_olm_message(encoded);
  if (m.version != wire::kVersion) fail(CryptoError::Kind::malformed, "unsupported message version");
  if (!m.ratchet_key || !m.chain_index || !m.ciphertext) fail(CryptoError::Kind::malformed, "message lacks a field");
  const Key32 ratchet_key = to_key(*m.ratchet_key, "ratchet key has the wrong length");
  const std::uint32_t index = *m.chain_index;

  auto chain_it = std::find_if(receivers_.begin(), receivers_.end(), [&](const ReceiverChain& c) {
    return constant_time_equal(c.ratchet_key, ratchet_key);
  });

  // The chain index is the next number expected. After reading message 4 it is 5, so message 1
  // takes this branch and message 5 does not.
  if (chain_it != receivers_.end() && chain_it->chain.index > index) {
    // An older message of a known chain: only a kept skipped key can open it.
    auto skipped = std::find_if(skipped_.begin(), skipped_.end(), [&](const SkippedKey& k) {
      return k.index == index && constant_time_equal(k.ratchet_key, ratchet_key);
    });
    if (skipped == skipped_.end())
      fail(CryptoError::Kind::unknown_key, "message key already used or no longer kept");
    // Decryption comes before the erase: a forged message throws here and leaves the key for the
    // genuine one. Erasing afterwards makes a replay fail.
    Bytes plaintext = decrypt_with(skipped->message_key, m);
    skipped_.erase(skipped);
    received_message_ = true;
    return plaintext;
  }

  // Work on copies; commit only once the MAC has verified.
  ReceiverChain chain;
  Key32 new_root = root_key_;
  const bool new_chain = chain_it == receivers_.end();
  if (new_chain) {
    // A new peer chain builds on our current ratchet key. Without a sending chain there is no
    // private key to combine with the new public one.
    if (!sender_) fail(CryptoError::Kind::unknown_key, "message uses an unknown ratchet key");
    // Mirrors the step in `encrypt`, with the private and public halves swapped. The result goes
    // into `new_root`, as `root_key_` must survive a failed MAC.
    Key32 secret = sender_->ratchet_key.shared_secret(ratchet_key);
    Bytes derived = hkdf_sha256(secret, root_key_, as_bytes(kRatchetInfo), 64);
    wipe(secret);
    chain.ratchet_key = ratchet_key;
    split(derived, new_root, chain.chain.key);
  } else {
    chain = *chain_it;
  }
  // The unsigned subtraction cannot wrap: lower indexes of a known chain returned above, and a new
  // chain starts at 0. From index 0, message 2000 is accepted and 2001 refused.
  if (index - chain.chain.index > kMaxMessageGap) fail(CryptoError::Kind::limit, "message is too far ahead of the chain");

  std::vector<SkippedKey> passed;
  // For a chain at 0 and message 4 this stores the keys of 0 to 3 and stops at 4, whose key is
  // used directly.
  while (chain.chain.index < index) {
    passed.push_back({chain.ratchet_key, message_key_of(chain.chain.key), chain.chain.index});
    chain.chain.key = next_chain_key(chain.chain.key);
    ++chain.chain.index;
  }
  Key32 message_key = message_key_of(chain.chain.key);
  // The last step that can reject the message. Up to here only local copies have changed.
  Bytes plaintext = decrypt_with(message_key, m);
  wipe(message_key);
  chain.chain.key = next_chain_key(chain.chain.key);
  ++chain.chain.index;

  // Keep only the newest skipped keys.
  const std::size_t keep = std::min(passed.size(), kMaxSkippedMessageKeys);
  // With 42 passed keys and room for 40, the loop starts at 2, so keys 0 and 1 are dropped.
  // Pushing in ascending order puts the newest in front, where trimming from the back spares it.
  for (std::size_t i = passed.size() - keep; i < passed.size(); ++i) skipped_.push_front(passed[i]);
  while (skipped_.size() > kMaxSkippedMessageKeys) skipped_.pop_back();
  if (new_chain) {
    root_key_ = new_root;
    // Must go to the front, since `encrypt` takes the peer's current ratchet key from there.
    receivers_.push_front(chain);
    while (receivers_.size() > kMaxReceiverChains) receivers_.pop_back();
    sender_.reset();  // the next message we send starts a new ratchet step
  } else {
    *chain_it = chain;
  }
  received_message_ = true;
  return plaintext;
}

namespace {
constexpr std::uint32_t kSessionFormat = 0x4f4c5301;  // "OLS" v1
}

// Field order is the format: `deserialise` reads in exactly this sequence. The output contains
// private and chain keys in plain form, so the caller has to protect it.
Bytes Session::serialise() const {
  serial::Writer w;
  w.u32(kSessionFormat);
  w.fixed(initiator_identity_key_);
  w.fixed(base_key_);
  w.fixed(one_time_key_);
  w.u8(received_message_ ? 1 : 0);
  w.fixed(root_key_);
  // Tells the reader whether the sending chain follows. Only its private key is stored, as the
  // public key can be recomputed.
  w.u8(sender_ ? 1 : 0);
  if (sender_) {
    w.fixed(sender_->ratchet_key.private_key);
    w.fixed(sender_->chain.key);
    w.u32(sender_->chain.index);
  }
  // One byte is enough for either count, because `decrypt_normal` trims the lists to 5 chains and
  // 40 keys.
  w.u8(static_cast<std::uint8_t>(receivers_.size()));
  for (const auto& c : receivers_) {
    w.fixed(c.ratchet_key);
    w.fixed(c.chain.key);
    w.u32(c.chain.index);
  }
  w.u8(static_cast<std::uint8_t>(skipped_.size()));
  for (const auto& k : skipped_) {
    w.fixed(k.ratchet_key);
    w.fixed(k.message_key);
    w.u32(k.index);
  }
  return std::move(w.bytes());
}

Session Session::deserialise(ByteView data) {
  serial::Reader r(data);
  if (r.u32() != kSessionFormat) fail(CryptoError::Kind::malformed, "not a stored Olm session");
  Session s;
  s.initiator_identity_key_ = r.fixed<32>();
  s.base_key_ = r.fixed<32>();
  s.one_time_key_ = r.fixed<32>();
  s.received_message_ = r.u8() != 0;
  s.root_key_ = r.fixed<32>();
  if (r.u8()) {
    Key32 priv = r.fixed<32>();
    SenderChain sender{Curve25519KeyPair::from_private(priv), {}};
    wipe(priv);
    sender.chain.key = r.fixed<32>();
    sender.chain.index = r.u32();
    s.sender_ = std::move(sender);
  }
  const std::size_t receivers = r.u8();
  // Checked before reading entries, so stored data cannot exceed the limits that hold for a live
  // session.
  if (receivers > kMaxReceiverChains) fail(CryptoError::Kind::malformed, "stored session has too many chains");
  for (std::size_t i = 0; i < receivers; ++i) {
    ReceiverChain c;
    c.ratchet_key = r.fixed<32>();
    c.chain.key = r.fixed<32>();
    c.chain.index = r.u32();
    // Entries were written front to back, so appending restores the newest-first order.
    s.receivers_.push_back(c);
  }
  const std::size_t skipped = r.u8();
  if (skipped > kMaxSkippedMessageKeys) fail(CryptoError::Kind::malformed, "stored session has too many keys");
  for (std::size_t i = 0; i < skipped; ++i) {
    SkippedKey k;
    k.ratchet_key = r.fixed<32>();
    k.message_key = r.fixed<32>();
    k.index = r.u32();
    s.skipped_.push_back(k);
  }
  // Leftover bytes mean that the data does not have this layout, so they are an error too.
  r.expect_end();
  // Such a session could neither send nor read: `encrypt` needs a peer ratchet key, and
  // `decrypt_normal` needs a known chain or a private key of ours.
  if (!s.sender_ && s.receivers_.empty()) fail(CryptoError::Kind::malformed, "stored session has no chain");
  return s;
}

}  // namespace matrix::crypto::olm
