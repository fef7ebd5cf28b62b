/*
 * Turns Olm, pre-key and group messages into bytes and back. The encoders write the version byte,
 * then append tagged fields through put_bytes and put_int. The decoders first cut any fixed-length
 * trailer off the end, check the version, and then let a FieldReader walk what lies between. Views
 * in a decoded result point into the caller's input, which must outlive them, while the byte
 * fields are copies. Malformed input ends in bad(), which throws.
 */
#include "matrix/crypto/wire.hpp"

#include "matrix/crypto/error.hpp"

namespace matrix::crypto::wire {
namespace {

[[noreturn]] void bad(const char* what) { throw CryptoError(CryptoError::Kind::malformed, what); }

// Writes seven bits per byte, lowest group first, with the top bit set on all but the last byte.
// For 300 (0x12C) the loop emits 0xAC and leaves 2, so the output is AC 02; zero still yields one
// byte.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(Bytes& out, std::uint8_t tag, ByteView b) {
  out.push_back(tag);
  put_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void put_int(Bytes& out, std::uint8_t tag, std::uint32_t v) {
  out.push_back(tag);
  put_varint(out, v);
}

class FieldReader {
 public:
  explicit FieldReader(ByteView in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }

  // Reads at most ten bytes, with shifts 0 to 63. Input that ends mid-number and a tenth byte that
  // still has its top bit set both throw.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) bad("truncated varint");
      const std::uint8_t b = in_[pos_++];
      v |= std::uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
    bad("varint too long");
  }
  ByteView length_delimited() {
    const std::uint64_t n = varint();
    // Compares with the bytes left instead of adding n to pos_, because a huge n could wrap that
    // sum. pos_ never passes the end, so the subtraction cannot wrap, and n fits std::size_t once
    // this check holds.
    if (n > in_.size() - pos_) bad("field runs past the end of the message");
    auto b = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return b;
  }
  // A length-delimited field, copied out of the message.
  Bytes bytes() {
    const ByteView b = length_delimited();
    return Bytes(b.begin(), b.end());
  }
  // Skips a field of the given wire type; only varint and length-delimited exist in this format.
  void skip(std::uint8_t tag) {
    // The low three bits of a tag give the wire type: 0x10 & 7 is 0, a varint, and 0x22 & 7 is 2,
    // length-delimited. Other types throw because their length is unknown here, so the reader
    // could not find the next tag.
    switch (tag & 7) {
      case 0: varint(); break;
      case 2: length_delimited(); break;
      default: bad("unsupported field type");
    }
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

std::uint32_t as_u32(std::uint64_t v) {
  if (v > 0xffffffffu) bad("counter out of range");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Bytes encode_olm_message(ByteView ratchet_key, std::uint32_t chain_index, ByteView ciphertext) {
  Bytes out{kVersion};
  put_bytes(out, 0x0A, ratchet_key);
  put_int(out, 0x10, chain_index);
  put_bytes(out, 0x22, ciphertext);
  return out;
}

OlmMessage decode_olm_message(ByteView message) {
  // Guarantees that message[0] exists and that the MAC cannot overlap the version byte. The
  // shortest accepted input is 9 bytes, which decodes to no fields at all.
  if (message.size() < 1 + kMacLength) bad("message too short");
  OlmMessage m;
  m.version = message[0];
  m.authenticated = message.first(message.size() - kMacLength);
  m.mac = message.last(kMacLength);
  if (m.version != kVersion) return m;  // callers report the version; the fields may differ
  FieldReader r(m.authenticated.subspan(1));
  // A repeated tag overwrites the earlier value, and an absent one leaves its optional empty, so
  // callers must test the fields they need.
  while (!r.done()) {
    const std::uint8_t tag = static_cast<std::uint8_t>(r.varint());
    if (tag == 0x0A) m.ratchet_key = r.bytes();
    else if (tag == 0x10) m.chain_index = as_u32(r.varint());
    else if (tag == 0x22) m.ciphertext = r.bytes();
    else r.skip(tag);
  }
  return m;
}

Bytes encode_prekey_message(ByteView one_time_key, ByteView base_key, ByteView identity_key, ByteView message) {
  Bytes out{kVersion};
  put_bytes(out, 0x0A, one_time_key);
  put_bytes(out, 0x12, base_key);
  put_bytes(out, 0x1A, identity_key);
  put_bytes(out, 0x22, message);
  return out;
}

// There is no MAC to split off at this level, so the fields run from byte 1 to the end of the
// input.
PreKeyMessage decode_prekey_message(ByteView message) {
  if (message.empty()) bad("empty message");
  PreKeyMessage m;
  m.version = message[0];
  if (m.version != kVersion) return m;
  FieldReader r(message.subspan(1));
  while (!r.done()) {
    const std::uint8_t tag = static_cast<std::uint8_t>(r.varint());
    if (tag == 0x0A) m.one_time_key = r.bytes();
    else if (tag == 0x12) m.base_key = r.bytes();
    else if (tag == 0x1A) m.identity_key = r.bytes();
    else if (tag == 0x22) m.message = r.bytes();
    else r.skip(tag);
  }
  return m;
}

Bytes encode_group_message(std::uint32_t message_index, ByteView ciphertext) {
  Bytes out{kVersion};
  put_int(out, 0x08, message_index);
  put_bytes(out, 0x12, ciphertext);
  return out;
}

GroupMessage decode_group_message(ByteView message) {
  // The minimum is 1 + 8 + 64 = 73 bytes, which keeps the subtractions below from wrapping.
  if (message.size() < 1 + kMacLength + kSignatureLength) bad("message too short");
  GroupMessage m;
  m.version = message[0];
  m.signed_part = message.first(message.size() - kSignatureLength);
  m.signature = message.last(kSignatureLength);
  // The trailers are peeled from the outside in. In a 100-byte message the signature is the last
  // 64 bytes, signed_part the first 36, the MAC the last 8 of those, and authenticated the first
  // 28.
  m.authenticated = m.signed_part.first(m.signed_part.size() - kMacLength);
  m.mac = m.signed_part.last(kMacLength);
  if (m.version != kVersion) return m;
  FieldReader r(m.authenticated.subspan(1));
  while (!r.done()) {
    const std::uint8_t tag = static_cast<std::uint8_t>(r.varint());
    if (tag == 0x08) m.message_index = as_u32(r.varint());
    else if (tag == 0x12) m.ciphertext = r.bytes();
    else r.skip(tag);
  }
  return m;
}

}  // namespace matrix::crypto::wire
