#include "matrix/crypto/megolm/ratchet.hpp"

#include "matrix/crypto/error.hpp"

namespace matrix::crypto::megolm {
namespace {

constexpr int kParts = 4;
constexpr std::size_t kPartLength = 32;

// R(to) = HMAC-SHA-256(R(from), byte `to`).
void rehash(std::array<std::uint8_t, kRatchetLength>& data, int from, int to) {
  const std::uint8_t seed = static_cast<std::uint8_t>(to);
  const auto h = hmac_sha256(ByteView(data.data() + from * kPartLength, kPartLength), ByteView(&seed, 1));
  std::copy(h.begin(), h.end(), data.begin() + to * kPartLength);
}

}  // namespace

Ratchet Ratchet::from_bytes(ByteView bytes, std::uint32_t counter) {
  if (bytes.size() != kRatchetLength) throw CryptoError(CryptoError::Kind::malformed, "ratchet has the wrong length");
  Ratchet r;
  std::copy(bytes.begin(), bytes.end(), r.data.begin());
  r.counter = counter;
  return r;
}

void Ratchet::advance() {
  ++counter;
  // The highest part whose position rolled over (R0 when the low 24 bits wrapped, and so on).
  int h = 0;
  std::uint32_t mask = 0x00ffffff;
  while (h < kParts) {
    if (!(counter & mask)) break;
    ++h;
    mask >>= 8;
  }
  for (int i = kParts - 1; i >= h; --i) rehash(data, h, i);
}

void Ratchet::advance_to(std::uint32_t target) {
  for (int j = 0; j < kParts; ++j) {
    const int shift = (kParts - j - 1) * 8;
    const std::uint32_t mask = ~std::uint32_t{0} << shift;
    // Steps of part j; the mask handles wrap-around of the byte.
    unsigned steps = ((target >> shift) - (counter >> shift)) & 0xff;
    if (steps == 0) {
      // Only R0 can need a full turn: the counter passed the target by wrapping around.
      if (target < counter) steps = 0x100;
      else continue;
    }
    while (steps > 1) {
      rehash(data, j, j);
      --steps;
    }
    // The last step also resets every lower part from R(j).
    for (int k = kParts - 1; k >= j; --k) rehash(data, j, k);
    counter = target & mask;
  }
}

}  // namespace matrix::crypto::megolm
