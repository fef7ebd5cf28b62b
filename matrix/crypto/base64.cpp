/*
 * Turns bytes into base64 text and back with one encoder and one decoder, both handed their
 * 64-character alphabet by the public wrappers. The decoder builds its reverse table from that
 * same alphabet, so the two directions cannot disagree. Malformed text ends in a CryptoError, and
 * the key variant adds a length check on the decoded bytes.
 */
#include "matrix/crypto/base64.hpp"

#include <algorithm>
#include <array>

#include "matrix/crypto/error.hpp"

namespace matrix::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView data, const char* alphabet) {
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte becomes two characters and two become three; the unused low bits of the last
  // character are zero.
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

Bytes decode(std::string_view text, const char* alphabet) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;

  // Padding is optional, but when present it must make the length a multiple of four.
  std::size_t len = text.size();
  std::size_t pad = 0;
  // Strips two "=" at most; a third stays in the text and fails below as an invalid character.
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  if (pad && text.size() % 4 != 0) throw CryptoError(CryptoError::Kind::malformed, "invalid base64 padding");
  // A lone last character carries six bits, too few for a byte.
  if (len % 4 == 1) throw CryptoError(CryptoError::Kind::malformed, "invalid base64 length");

  Bytes out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) throw CryptoError(CryptoError::Kind::malformed, "invalid base64 character");
    // Old bits simply shift out of the top; at most six are still waiting when a character
    // arrives.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits are ignored: keys published in the wild do not always leave them zero.
  return out;
}

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, kStandard); }
Bytes base64_decode(std::string_view text) { return decode(text, kStandard); }
std::string base64url_encode(ByteView data) { return encode(data, kUrl); }
Bytes base64url_decode(std::string_view text) { return decode(text, kUrl); }

Key32 base64_decode_key(std::string_view text) {
  const Bytes b = base64_decode(text);
  if (b.size() != 32) throw CryptoError(CryptoError::Kind::malformed, "key has the wrong length");
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace matrix::crypto
