#pragma once
// Helpers shared by the encryption tests.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::testing {

inline Bytes hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

inline std::string to_hex(ByteView data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Hands out bytes from a counter-driven stream so two implementations fed from copies of it
// receive identical "random" input; it also records how much was consumed.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::uint8_t seed = 1) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      state_ = state_ * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(state_ >> 16);
    }
    consumed_ += out.size();
  }
  Bytes take(std::size_t n) {
    Bytes b(n);
    fill(b);
    return b;
  }
  std::size_t consumed() const { return consumed_; }

 private:
  std::uint32_t state_;
  std::size_t consumed_ = 0;
};

// Returns exactly the given bytes, then fails: proves an operation consumed what we expected.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    if (out.size() > bytes_.size() - pos_) throw std::runtime_error("FixedRandom exhausted");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
    pos_ += out.size();
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

}  // namespace matrix::crypto::testing
