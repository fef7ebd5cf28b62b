#pragma once
// Cryptographic building blocks on OpenSSL 3. Everything above (Olm, Megolm, attachments, the
// machine) uses only these functions, so the product depends on no other crypto library.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/bytes.hpp"
#include "matrix/crypto/random.hpp"

namespace matrix::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string to_string(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Overwrites memory that held secrets (not optimised away).
void wipe(void* data, std::size_t size) noexcept;
template <typename T>
void wipe(T& container) noexcept {
  wipe(container.data(), container.size() * sizeof(typename T::value_type));
}

// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
// HKDF-SHA-256 (extract then expand); an empty salt means a salt of zero bytes.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// AES-256-CBC with PKCS#7 padding. Decryption throws CryptoError(malformed) on bad padding.
Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
Bytes aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);
// AES-256-CTR: the 16-byte IV is the initial counter block (big-endian increment of all 128 bits).
Bytes aes256_ctr(ByteView key, ByteView iv, ByteView data);

// X25519 key pair. The private scalar is stored as given (clamping happens inside the function).
struct Curve25519KeyPair {
  Key32 private_key{};
  Key32 public_key{};

  static Curve25519KeyPair from_private(ByteView private_key);
  static Curve25519KeyPair generate(RandomSource& random);
  // X25519(private, their_public). Throws when the result is all zero (a low-order point).
  Key32 shared_secret(ByteView their_public) const;

  Curve25519KeyPair() = default;
  Curve25519KeyPair(const Curve25519KeyPair&) = default;
  Curve25519KeyPair& operator=(const Curve25519KeyPair&) = default;
  ~Curve25519KeyPair() { wipe(private_key); }
};

// Ed25519 key pair kept as its 32-byte seed (RFC 8032 private key).
struct Ed25519KeyPair {
  Key32 seed{};
  Key32 public_key{};

  static Ed25519KeyPair from_seed(ByteView seed);
  static Ed25519KeyPair generate(RandomSource& random);
  Signature64 sign(ByteView message) const;

  Ed25519KeyPair() = default;
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair() { wipe(seed); }
};

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept;

}  // namespace matrix::crypto
