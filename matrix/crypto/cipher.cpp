/*
 * Derives a message's keys from a secret and computes or checks its shortened HMAC, with
 * verify_mac recomputing the tag through mac.
 */
#include "matrix/crypto/cipher.hpp"

#include <algorithm>

#include "matrix/crypto/error.hpp"

namespace matrix::crypto::cipher {

Keys derive(ByteView secret, std::string_view info) {
  Bytes out = hkdf_sha256(secret, {}, as_bytes(info), 80);
  Keys k;
  // Bytes 0–31, 32–63 and 64–79 are used in this order; changing it would yield different keys
  // from the same secret.
  std::copy_n(out.begin(), 32, k.aes_key.begin());
  std::copy_n(out.begin() + 32, 32, k.mac_key.begin());
  std::copy_n(out.begin() + 64, 16, k.iv.begin());
  wipe(out);
  return k;
}

std::array<std::uint8_t, 8> mac(const Keys& keys, ByteView authenticated) {
  const auto full = hmac_sha256(keys.mac_key, authenticated);
  std::array<std::uint8_t, 8> out{};
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

void verify_mac(const Keys& keys, ByteView authenticated, ByteView received) {
  const auto expected = mac(keys, authenticated);
  if (!constant_time_equal(expected, received)) throw CryptoError(CryptoError::Kind::bad_mac, "message authentication failed");
}

}  // namespace matrix::crypto::cipher
