/*
 * Encrypts and decrypts group messages with keys derived from a ratchet that steps forward. The
 * sending side pairs a ratchet with an Ed25519 key, gives out its current state through
 * session_key() and moves one step per message. The receiving side starts from that text or from
 * an export, checks a message's signature and MAC, and winds a copy of its ratchet to the
 * message's index. The public signing key serves as session id on both sides. ReplayGuard stands
 * apart: decrypt() does not consult it, so the caller must pass it the index and the event.
 */
#include "matrix/crypto/megolm/group_session.hpp"

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/cipher.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/serial.hpp"
#include "matrix/crypto/wire.hpp"

namespace matrix::crypto::megolm {
namespace {

constexpr std::string_view kKeysInfo = "MEGOLM_KEYS";
constexpr std::uint8_t kSessionKeyVersion = 2;
constexpr std::uint8_t kExportVersion = 1;
// 229 bytes with the signature; the export form has none and takes 165.
constexpr std::size_t kSessionKeyLength = 1 + 4 + kRatchetLength + 32 + 64;
constexpr std::size_t kExportLength = 1 + 4 + kRatchetLength + 32;
constexpr std::uint32_t kOutboundFormat = 0x4d474f01;  // "MGO" v1
constexpr std::uint32_t kInboundFormat = 0x4d474901;   // "MGI" v1

// Being noreturn, it lets code after a check rely on what was checked, as decrypt() does when it
// dereferences message_index.
[[noreturn]] void fail(CryptoError::Kind kind, const char* what) { throw CryptoError(kind, what); }

// Most significant byte first: 258 becomes 00 00 01 02. get_u32() reads the same order and needs
// at least four bytes.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint32_t get_u32(ByteView b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// version | index | ratchet | public key
Bytes key_material(std::uint8_t version, const Ratchet& r, const Key32& public_key) {
  // Both text forms share this layout, so their readers find the ratchet at byte 5 and the public
  // key at byte 133 (1 + 4 + 128).
  Bytes out{version};
  put_u32(out, r.counter);
  out.insert(out.end(), r.data.begin(), r.data.end());
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

}  // namespace

OutboundGroupSession OutboundGroupSession::create(RandomSource& random) {
  OutboundGroupSession s;
  random.fill(s.ratchet_.data);
  s.ratchet_.counter = 0;
  s.signing_key_ = Ed25519KeyPair::generate(random);
  return s;
}

std::string OutboundGroupSession::session_id() const { return base64_encode(signing_key_.public_key); }

std::string OutboundGroupSession::session_key() const {
  Bytes out = key_material(kSessionKeyVersion, ratchet_, signing_key_.public_key);
  const auto sig = signing_key_.sign(out);
  out.insert(out.end(), sig.begin(), sig.end());
  std::string text = base64_encode(out);
  // The raw bytes hold the ratchet, which opens messages from this index on, so they are wiped
  // once encoded.
  wipe(out);
  return text;
}

Bytes OutboundGroupSession::encrypt(ByteView plaintext) {
  const cipher::Keys keys = cipher::derive(ratchet_.data, kKeysInfo);
  const Bytes ciphertext = aes256_cbc_encrypt(keys.aes_key, keys.iv, plaintext);
  Bytes message = wire::encode_group_message(ratchet_.counter, ciphertext);
  // The MAC covers the encoded index and ciphertext, and the signature covers those plus the MAC.
  // Receivers depend on this nesting.
  const auto tag = cipher::mac(keys, message);
  message.insert(message.end(), tag.begin(), tag.end());
  const auto sig = signing_key_.sign(message);
  message.insert(message.end(), sig.begin(), sig.end());
  // Advances last, so the message carries the index its keys came from: a new session's first
  // message has index 0, and message_index() is 1 afterwards. A session restored from a state
  // saved before this call would use the same key and IV again.
  ratchet_.advance();
  return message;
}

Bytes OutboundGroupSession::serialise() const {
  serial::Writer w;
  w.u32(kOutboundFormat);
  w.u32(ratchet_.counter);
  w.fixed(ratchet_.data);
  // The seed is enough, as deserialise() derives the key pair from it.
  w.fixed(signing_key_.seed);
  return std::move(w.bytes());
}

OutboundGroupSession OutboundGroupSession::deserialise(ByteView data) {
  serial::Reader r(data);
  if (r.u32() != kOutboundFormat) fail(CryptoError::Kind::malformed, "not a stored outbound group session");
  OutboundGroupSession s;
  s.ratchet_.counter = r.u32();
  s.ratchet_.data = r.fixed<kRatchetLength>();
  Key32 seed = r.fixed<32>();
  s.signing_key_ = Ed25519KeyPair::from_seed(seed);
  wipe(seed);
  r.expect_end();
  return s;
}

InboundGroupSession InboundGroupSession::from_session_key(std::string_view session_key_base64) {
  Bytes raw = base64_decode(session_key_base64);
  // The length is tested first, so raw[0] and the slices below stay in range even for empty input.
  if (raw.size() != kSessionKeyLength || raw[0] != kSessionKeyVersion)
    fail(CryptoError::Kind::malformed, "not a group session key");
  // The first 165 bytes are signed, and the last 32 of them are the key that checks the signature.
  // A pass shows that the holder of that key signed the text, not who the holder is.
  const ByteView signed_part = ByteView(raw).first(kSessionKeyLength - 64);
  const ByteView public_key = signed_part.last(32);
  if (!ed25519_verify(public_key, signed_part, ByteView(raw).last(64)))
    fail(CryptoError::Kind::bad_signature, "group session key signature does not verify");
  InboundGroupSession s;
  s.initial_ = Ratchet::from_bytes(ByteView(raw).subspan(5, kRatchetLength), get_u32(ByteView(raw).subspan(1, 4)));
  s.latest_ = s.initial_;
  std::copy(public_key.begin(), public_key.end(), s.signing_key_.begin());
  s.verified_ = true;
  wipe(raw);
  return s;
}

InboundGroupSession InboundGroupSession::import(std::string_view exported_base64) {
  Bytes raw = base64_decode(exported_base64);
  if (raw.size() != kExportLength || raw[0] != kExportVersion)
    fail(CryptoError::Kind::malformed, "not an exported group session");
  // verified_ stays false, since this form carries no signature; the first message decrypt()
  // accepts sets it.
  InboundGroupSession s;
  s.initial_ = Ratchet::from_bytes(ByteView(raw).subspan(5, kRatchetLength), get_u32(ByteView(raw).subspan(1, 4)));
  s.latest_ = s.initial_;
  std::copy(raw.end() - 32, raw.end(), s.signing_key_.begin());
  wipe(raw);
  return s;
}

std::string InboundGroupSession::session_id() const { return base64_encode(signing_key_); }

InboundGroupSession::Decrypted InboundGroupSession::decrypt(ByteView message) {
  const wire::GroupMessage m = wire::decode_group_message(message);
  if (m.version != wire::kVersion) fail(CryptoError::Kind::malformed, "unsupported message version");
  if (!m.message_index || !m.ciphertext) fail(CryptoError::Kind::malformed, "message lacks a field");
  // Comes before the ratchet work, so a forged message costs no ratchet steps.
  if (!ed25519_verify(signing_key_, m.signed_part, m.signature))
    fail(CryptoError::Kind::bad_signature, "group message signature does not verify");

  const std::uint32_t index = *m.message_index;
  // Indexes compare modulo 2^32, as the counter may wrap.
  const bool from_latest = index - latest_.counter < (1u << 31);
  // With initial_ at 1 and latest_ at 5, index 3 is behind latest_ (3 - 5 wraps to 2^32 - 2) but 2
  // ahead of initial_, so it starts there. Index 0 is behind both and is refused.
  if (!from_latest && index - initial_.counter >= (1u << 31))
    fail(CryptoError::Kind::unknown_index, "message index is older than the first known index");
  Ratchet r = from_latest ? latest_ : initial_;
  r.advance_to(index);

  const cipher::Keys keys = cipher::derive(r.data, kKeysInfo);
  cipher::verify_mac(keys, m.authenticated, m.mac);
  Decrypted out{aes256_cbc_decrypt(keys.aes_key, keys.iv, *m.ciphertext), index};
  // Kept only after the MAC and decryption have passed, so a rejected message leaves the session
  // unchanged. An older message does not move latest_ back.
  if (from_latest) latest_ = r;
  verified_ = true;
  return out;
}

std::string InboundGroupSession::export_at(std::uint32_t index) const {
  // The window reaches 2^31 - 1 steps ahead: from a first index of 0, 0x7fffffff can be exported
  // but 0xfffffff0 cannot. The work is done on a copy, so exporting does not move the session.
  if (index - initial_.counter >= (1u << 31))
    fail(CryptoError::Kind::unknown_index, "cannot export before the first known index");
  Ratchet r = (index - latest_.counter < (1u << 31)) ? latest_ : initial_;
  r.advance_to(index);
  Bytes raw = key_material(kExportVersion, r, signing_key_);
  std::string text = base64_encode(raw);
  wipe(raw);
  return text;
}

Bytes InboundGroupSession::serialise() const {
  serial::Writer w;
  w.u32(kInboundFormat);
  w.u32(initial_.counter);
  w.fixed(initial_.data);
  w.u32(latest_.counter);
  w.fixed(latest_.data);
  w.fixed(signing_key_);
  w.u8(verified_ ? 1 : 0);
  return std::move(w.bytes());
}

Bytes InboundGroupSession::serialise_initial() const {
  InboundGroupSession copy = *this;
  // Only latest_ is reset; verified_ is kept. After loading, the next decrypt walks from the first
  // known index, which costs hashes but loses no message.
  copy.latest_ = initial_;
  return copy.serialise();
}

InboundGroupSession InboundGroupSession::deserialise(ByteView data) {
  serial::Reader r(data);
  if (r.u32() != kInboundFormat) fail(CryptoError::Kind::malformed, "not a stored inbound group session");
  InboundGroupSession s;
  // The reads must follow the order of the writes in serialise().
  s.initial_.counter = r.u32();
  s.initial_.data = r.fixed<kRatchetLength>();
  s.latest_.counter = r.u32();
  s.latest_.data = r.fixed<kRatchetLength>();
  s.signing_key_ = r.fixed<32>();
  s.verified_ = r.u8() != 0;
  r.expect_end();
  return s;
}

bool ReplayGuard::check(std::string_view session_id, std::uint32_t index, std::string_view event_id,
                        std::int64_t origin_server_ts) {
  // try_emplace leaves an existing entry alone, so the first use stays on record. If "$a" at time
  // 100 used an index, the same pair returns false, while "$a" at 999 throws.
  auto [it, inserted] = seen_.try_emplace({std::string(session_id), index}, Use{std::string(event_id), origin_server_ts});
  if (inserted) return true;
  if (it->second.event_id != event_id || it->second.ts != origin_server_ts)
    fail(CryptoError::Kind::replayed_index, "message index already used by another event");
  return false;
}

std::vector<ReplayGuard::Entry> ReplayGuard::entries() const {
  std::vector<Entry> out;
  for (const auto& [key, use] : seen_) out.push_back({key.first, key.second, use.event_id, use.ts});
  return out;
}

void ReplayGuard::restore(const Entry& e) {
  // Overwrites whatever is recorded for that index without comparing, so unlike check() it reports
  // no replay.
  seen_.insert_or_assign({e.session_id, e.index}, Use{e.event_id, e.origin_server_ts});
}

}  // namespace matrix::crypto::megolm
