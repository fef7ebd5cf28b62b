#pragma once
// The Megolm ratchet: four 32-byte parts R0..R3 and a 32-bit counter. Part j changes every
// 2^(8*(3-j)) steps; advancing rehashes the parts that change from the highest one that does,
// so a receiver can jump forward by any amount with at most 4 * 255 hashes.
#include <array>
#include <cstdint>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::megolm {

constexpr std::size_t kRatchetLength = 128;

struct Ratchet {
  std::array<std::uint8_t, kRatchetLength> data{};
  std::uint32_t counter = 0;

  static Ratchet from_bytes(ByteView data, std::uint32_t counter);
  void advance();
  void advance_to(std::uint32_t target);

  Ratchet() = default;
  Ratchet(const Ratchet&) = default;
  Ratchet& operator=(const Ratchet&) = default;
  ~Ratchet() { wipe(data); }
};

}  // namespace matrix::crypto::megolm
