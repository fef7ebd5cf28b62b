/*
 * Writer appends values to one growing buffer, and Reader takes them back from a view of such
 * bytes. Fields carry no name or type, so reads must follow the exact order and sizes of the
 * writes. Integers are big-endian. A reader finishes with expect_end to refuse leftover bytes.
 */
#pragma once
// A small length-checked binary writer/reader for our own state serialisation (account,
// sessions). Every record starts with a format tag and version so stored state can evolve.
#include <cstdint>
#include <string>

#include "matrix/crypto/error.hpp"
#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::serial {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void fixed(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // The length prefix lets the reader find the end: 3 bytes are stored as 00 00 00 03 and then the
  // data, 7 bytes in all.
  void var(ByteView b) {
    u32(static_cast<std::uint32_t>(b.size()));
    fixed(b);
  }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  std::uint8_t u8() { return need(1)[0]; }
  std::uint32_t u32() {
    auto b = need(4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    auto b = need(N);
    std::array<std::uint8_t, N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  Bytes var() {
    const std::uint32_t n = u32();
    auto b = need(n);
    return Bytes(b.begin(), b.end());
  }
  void expect_end() const {
    if (pos_ != in_.size()) throw CryptoError(CryptoError::Kind::malformed, "trailing bytes in stored state");
  }

 private:
  ByteView need(std::size_t n) {
    // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could overflow
    // for a huge n.
    if (n > in_.size() - pos_) throw CryptoError(CryptoError::Kind::malformed, "stored state is truncated");
    auto b = in_.subspan(pos_, n);
    pos_ += n;
    return b;
  }
  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace matrix::crypto::serial
