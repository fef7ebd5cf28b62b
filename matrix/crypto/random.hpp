#pragma once
// Source of random bytes for key generation. Everything that needs randomness takes a
// RandomSource&, so tests can feed fixed bytes and compare results with another implementation.
#include <cstdint>
#include <span>

namespace matrix::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or throws CryptoError.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's cryptographically secure generator (OpenSSL's DRBG).
RandomSource& system_random();

}  // namespace matrix::crypto
