/*
 * Keeps a device's long-term Ed25519 and Curve25519 key pairs together with its one-time and
 * fallback keys, and opens Olm sessions with them. New keys start unpublished; the caller reads
 * them with one_time_keys() and unpublished_fallback_key(), uploads them, then calls
 * mark_keys_as_published(). A peer's pre-key message later names one of these keys, and
 * create_inbound_session() looks it up and uses it to build the session. One-time and fallback
 * keys draw their ids from one shared counter, which is stored with the account.
 */
#include "matrix/crypto/olm/account.hpp"

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/serial.hpp"

namespace matrix::crypto::olm {
namespace {

constexpr std::uint32_t kAccountFormat = 0x4f4c4101;  // "OLA" v1

[[noreturn]] void fail(CryptoError::Kind kind, const char* what) { throw CryptoError(kind, what); }

}  // namespace

Account Account::create(RandomSource& random) {
  Account a;
  a.ed25519_ = Ed25519KeyPair::generate(random);
  a.curve25519_ = Curve25519KeyPair::generate(random);
  return a;
}

std::string Account::curve25519_key() const { return base64_encode(curve25519_.public_key); }
std::string Account::ed25519_key() const { return base64_encode(ed25519_.public_key); }

nlohmann::json Account::identity_keys() const {
  return {{"curve25519", curve25519_key()}, {"ed25519", ed25519_key()}};
}

std::string Account::sign(std::string_view message) const { return base64_encode(ed25519_.sign(as_bytes(message))); }

std::string Account::key_id(std::uint32_t id) {
  // The id as four bytes, most significant first, in base64: id 1 becomes "AAAAAQ".
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                              static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  return base64_encode(be);
}

void Account::generate_one_time_keys(std::size_t count, RandomSource& random) {
  for (std::size_t i = 0; i < count; ++i) {
    OneTimeKey k;
    k.id = ++next_key_id_;
    k.key = Curve25519KeyPair::generate(random);
    one_time_keys_.push_front(std::move(k));
    // New keys go in front, so the oldest falls off the back, published or not. With a full list,
    // generating three keys drops the three oldest, and pre-key messages naming those can no
    // longer be opened.
    if (one_time_keys_.size() > kMaxOneTimeKeys) one_time_keys_.pop_back();
  }
}

std::map<std::string, std::string> Account::one_time_keys() const {
  std::map<std::string, std::string> out;
  // Repeated calls return the same keys until they are marked as published, so a failed upload can
  // simply be retried.
  for (const auto& k : one_time_keys_)
    if (!k.published) out.emplace(key_id(k.id), base64_encode(k.key.public_key));
  return out;
}

void Account::generate_fallback_key(RandomSource& random) {
  OneTimeKey k;
  k.id = ++next_key_id_;
  k.key = Curve25519KeyPair::generate(random);
  // Only one earlier fallback key is kept: after generating A, B and C, C is current, B is
  // previous and A is gone. The move must come before fallback_ is overwritten.
  previous_fallback_ = std::move(fallback_);
  fallback_ = std::move(k);
}

std::map<std::string, std::string> Account::unpublished_fallback_key() const {
  std::map<std::string, std::string> out;
  if (fallback_ && !fallback_->published) out.emplace(key_id(fallback_->id), base64_encode(fallback_->key.public_key));
  return out;
}

// From here on, a pre-key message naming that key fails with unknown_key.
void Account::forget_old_fallback_key() { previous_fallback_.reset(); }

void Account::mark_keys_as_published() {
  // Marks every key held now, not just those that were read for upload. Keys generated between the
  // reading and this call would never be offered, so generate none in between.
  for (auto& k : one_time_keys_) k.published = true;
  if (fallback_) fallback_->published = true;
}

const Account::OneTimeKey* Account::find_key(ByteView public_key) const {
  // The pointer refers to the account's own storage and is valid only until that key is removed or
  // replaced.
  for (const auto& k : one_time_keys_)
    if (constant_time_equal(k.key.public_key, public_key)) return &k;
  if (fallback_ && constant_time_equal(fallback_->key.public_key, public_key)) return &*fallback_;
  if (previous_fallback_ && constant_time_equal(previous_fallback_->key.public_key, public_key)) return &*previous_fallback_;
  return nullptr;
}

Session Account::create_outbound_session(ByteView their_identity_key, ByteView their_one_time_key,
                                         RandomSource& random) const {
  return Session::create_outbound(curve25519_, their_identity_key, their_one_time_key, random);
}

InboundSession Account::create_inbound_session(ByteView prekey_message, const Key32* their_identity_key) {
  const wire::PreKeyMessage m = wire::decode_prekey_message(prekey_message);
  if (m.version != wire::kVersion) fail(CryptoError::Kind::malformed, "unsupported message version");
  auto key_field_ok = [](const std::optional<Bytes>& f) { return f && f->size() == 32; };
  // Checks presence and the 32-byte size before the fields are dereferenced or used as keys.
  if (!key_field_ok(m.one_time_key) || !key_field_ok(m.base_key) || !key_field_ok(m.identity_key) || !m.message)
    fail(CryptoError::Kind::malformed, "pre-key message lacks a field");
  // A null their_identity_key skips this check, so the message's own identity key is taken as it
  // is.
  if (their_identity_key && !constant_time_equal(*their_identity_key, *m.identity_key))
    fail(CryptoError::Kind::unknown_key, "pre-key message comes from another identity key");
  const OneTimeKey* ours = find_key(*m.one_time_key);
  if (!ours) fail(CryptoError::Kind::unknown_key, "pre-key message names a one-time key we do not hold");

  Session session = Session::create_inbound(curve25519_, ours->key, m);
  // If this throws, the one-time key is still held and a genuine message can use it later.
  Bytes plaintext = session.decrypt_normal(*m.message);

  // Only a key that opened a genuine message is used up.
  const std::uint32_t used = ours->id;
  // The id was copied because erasing the key invalidates `ours`. Fallback keys are not in this
  // list: with one-time keys 1 to 3 and fallback 4, a message naming the fallback removes nothing,
  // so it can open further sessions.
  std::erase_if(one_time_keys_, [&](const OneTimeKey& k) { return k.id == used; });
  return {std::move(session), std::move(plaintext)};
}

Bytes Account::serialise() const {
  serial::Writer w;
  w.u32(kAccountFormat);
  w.fixed(ed25519_.seed);
  // Only private halves are written; deserialise() derives the public ones.
  w.fixed(curve25519_.private_key);
  w.u32(next_key_id_);
  auto put_key = [&](const OneTimeKey& k) {
    w.u32(k.id);
    w.u8(k.published ? 1 : 0);
    w.fixed(k.key.private_key);
  };
  w.u32(static_cast<std::uint32_t>(one_time_keys_.size()));
  // Written newest first and read back with push_back, so the oldest key is still the first to be
  // dropped after a reload.
  for (const auto& k : one_time_keys_) put_key(k);
  w.u8(fallback_ ? 1 : 0);
  if (fallback_) put_key(*fallback_);
  w.u8(previous_fallback_ ? 1 : 0);
  if (previous_fallback_) put_key(*previous_fallback_);
  return std::move(w.bytes());
}

Account Account::deserialise(ByteView data) {
  serial::Reader r(data);
  if (r.u32() != kAccountFormat) fail(CryptoError::Kind::malformed, "not a stored Olm account");
  Account a;
  Key32 seed = r.fixed<32>();
  a.ed25519_ = Ed25519KeyPair::from_seed(seed);
  wipe(seed);
  Key32 priv = r.fixed<32>();
  a.curve25519_ = Curve25519KeyPair::from_private(priv);
  wipe(priv);
  // Restoring the counter keeps new ids from repeating those of stored keys.
  a.next_key_id_ = r.u32();
  auto get_key = [&] {
    OneTimeKey k;
    k.id = r.u32();
    k.published = r.u8() != 0;
    Key32 p = r.fixed<32>();
    k.key = Curve25519KeyPair::from_private(p);
    wipe(p);
    return k;
  };
  const std::uint32_t count = r.u32();
  // Bounds the loop before it starts, so a damaged count such as 0xffffffff is refused at once.
  if (count > kMaxOneTimeKeys) fail(CryptoError::Kind::malformed, "stored account has too many one-time keys");
  for (std::uint32_t i = 0; i < count; ++i) a.one_time_keys_.push_back(get_key());
  // A presence byte precedes each fallback key; zero means no key follows.
  if (r.u8()) a.fallback_ = get_key();
  if (r.u8()) a.previous_fallback_ = get_key();
  r.expect_end();
  return a;
}

}  // namespace matrix::crypto::olm
