#pragma once
// Base64 as Matrix writes it: standard alphabet without "=" padding for keys, signatures and
// messages; the URL-safe alphabet without padding for JSON Web Keys. Decoding accepts input with
// or without padding and throws CryptoError(malformed) on anything else.
#include <string>
#include <string_view>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto {

std::string base64_encode(ByteView data);
Bytes base64_decode(std::string_view text);
std::string base64url_encode(ByteView data);
Bytes base64url_decode(std::string_view text);

// A 32-byte key in unpadded base64 (Curve25519 and Ed25519 public keys); throws
// CryptoError(malformed) for anything that does not decode to exactly 32 bytes.
Key32 base64_decode_key(std::string_view text);

}  // namespace matrix::crypto
