#pragma once
// The AES-256-CBC + HMAC-SHA-256 construction shared by Olm and Megolm: 80 bytes of HKDF output
// give the AES key, the MAC key and the IV; the MAC covers the encoded message and is cut to
// 8 bytes.
#include <string_view>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::cipher {

struct Keys {
  Key32 aes_key{};
  Key32 mac_key{};
  std::array<std::uint8_t, 16> iv{};
  ~Keys() {
    wipe(aes_key);
    wipe(mac_key);
  }
};

Keys derive(ByteView secret, std::string_view info);
// The truncated MAC of `authenticated`.
std::array<std::uint8_t, 8> mac(const Keys& keys, ByteView authenticated);
// Checks the MAC in constant time; throws CryptoError(bad_mac) when it differs.
void verify_mac(const Keys& keys, ByteView authenticated, ByteView mac);

}  // namespace matrix::crypto::cipher
