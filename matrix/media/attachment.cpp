/*
 * Encrypts and decrypts attachments and converts their key records to and from JSON. A received
 * record is first read by encrypted_file_from_json, which checks its shape, and then by
 * AttachmentKeys::from, which checks versions, algorithms and lengths and yields raw bytes. Both
 * directions of the cipher go through aes_ctr_at, which can start at any block boundary. The
 * recorded hash covers the ciphertext, so it is computed after encrypting and compared before
 * decrypting.
 */
#include "matrix/media/attachment.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "matrix/core/error.hpp"
#include "matrix/core/json.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"

namespace matrix::media {
namespace {

Error bad_record(const std::string& what) { return Error(Error::Kind::protocol, "invalid encrypted attachment: " + what); }

std::string string_field(const nlohmann::json& object, const char* key) {
  auto value = core::get_string(object, key);
  if (!value) throw bad_record(std::string("no \"") + key + "\"");
  return std::move(*value);
}

// Decodes base64 into exactly N bytes and turns a decoding failure or a wrong length into a
// protocol error that names the field. The temporary buffer is wiped on the length error as well
// as on success, since it may hold key bytes.
template <std::size_t N>
std::array<std::uint8_t, N> decode_exact(const std::string& text, bool url_alphabet, const char* what) {
  Bytes bytes;
  try {
    bytes = url_alphabet ? crypto::base64url_decode(text) : crypto::base64_decode(text);
  } catch (const crypto::CryptoError&) {
    throw bad_record(std::string(what) + " is not base64");
  }
  if (bytes.size() != N) {
    crypto::wipe(bytes);
    throw bad_record(std::string(what) + " has the wrong length");
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  crypto::wipe(bytes);
  return out;
}

// The counter block `blocks` blocks after `iv` (big-endian increment over all 128 bits).
std::array<std::uint8_t, 16> counter_at(const std::array<std::uint8_t, 16>& iv, std::uint64_t blocks) {
  auto out = iv;
  unsigned carry = 0;
  // Adds from the last byte upwards. With an IV ending in 0xff and blocks = 1, byte 15 sums to
  // 0x100, so it becomes 0 and carries 1 into byte 14. After eight rounds blocks is zero and just
  // the carry travels on; a carry out of byte 0 is dropped.
  for (int i = 15; i >= 0; --i) {
    unsigned sum = out[static_cast<std::size_t>(i)] + static_cast<unsigned>(blocks & 0xff) + carry;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    blocks >>= 8;
  }
  return out;
}

}  // namespace

// Checks presence and JSON types, not whether the values are usable; AttachmentKeys::from does
// that later.
EncryptedFile encrypted_file_from_json(const nlohmann::json& file) {
  if (!file.is_object()) throw bad_record("not an object");
  EncryptedFile out;
  out.url = string_field(file, "url");
  out.iv = string_field(file, "iv");
  out.v = string_field(file, "v");
  auto key = file.find("key");
  if (key == file.end() || !key->is_object()) throw bad_record("no \"key\"");
  out.key.kty = string_field(*key, "kty");
  out.key.alg = string_field(*key, "alg");
  out.key.k = string_field(*key, "k");
  if (auto ext = key->find("ext"); ext != key->end() && ext->is_boolean()) out.key.ext = ext->get<bool>();
  // Drops the struct's initial operations, so that the list holds what the record says, or nothing
  // when it has no key_ops array.
  out.key.key_ops.clear();
  if (auto ops = key->find("key_ops"); ops != key->end() && ops->is_array())
    for (const auto& op : *ops)
      if (op.is_string()) out.key.key_ops.push_back(op.get<std::string>());
  auto hashes = file.find("hashes");
  if (hashes == file.end() || !hashes->is_object()) throw bad_record("no \"hashes\"");
  // Hashes under other names are kept too, so they survive a round trip through JSON.
  for (const auto& [name, value] : hashes->items())
    if (value.is_string()) out.hashes.emplace(name, value.get<std::string>());
  return out;
}

nlohmann::json encrypted_file_to_json(const EncryptedFile& file) {
  return {{"url", file.url},
          {"key", {{"kty", file.key.kty}, {"key_ops", file.key.key_ops}, {"alg", file.key.alg}, {"k", file.key.k},
                   {"ext", file.key.ext}}},
          {"iv", file.iv},
          {"hashes", file.hashes},
          {"v", file.v}};
}

AttachmentKeys AttachmentKeys::from(const EncryptedFile& file) {
  if (file.v != "v2") throw bad_record("unsupported version \"" + file.v + "\"");
  if (file.key.alg != "A256CTR" || file.key.kty != "oct") throw bad_record("unsupported key algorithm");
  auto hash = file.hashes.find("sha256");
  if (hash == file.hashes.end()) throw bad_record("no SHA-256 hash");
  AttachmentKeys keys;
  // The key is in the URL-safe base64 alphabet, while the IV and the hash use the standard one.
  // encrypt_attachment encodes them the same way, so the two must change together.
  keys.key = decode_exact<32>(file.key.k, true, "the key");
  keys.iv = decode_exact<16>(file.iv, false, "the IV");
  keys.sha256 = decode_exact<32>(hash->second, false, "the hash");
  return keys;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw crypto::CryptoError(crypto::CryptoError::Kind::library, "SHA-256 unavailable");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    throw crypto::CryptoError(crypto::CryptoError::Kind::library, "SHA-256 failed");
}

// Ends the digest: OpenSSL does not allow further updates on a finalized context without a new
// init, so call this once, after the last update.
std::array<std::uint8_t, 32> Sha256Stream::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &len) != 1 || len != digest.size())
    throw crypto::CryptoError(crypto::CryptoError::Kind::library, "SHA-256 failed");
  return digest;
}

void aes_ctr_at(const AttachmentKeys& keys, std::uint64_t offset, std::span<std::uint8_t> data) {
  // Checked ahead of the empty case, so a misaligned offset throws even with no data. The
  // keystream can be entered only at a block start: offset 32 means 2 blocks past the IV, while
  // offset 8 falls inside a block.
  if (offset % 16 != 0) throw Error(Error::Kind::invalid, "attachment offset is not block-aligned");
  if (data.empty()) return;
  auto counter = counter_at(keys.iv, offset / 16);
  auto out = crypto::aes256_ctr(keys.key, counter, data);
  std::memcpy(data.data(), out.data(), data.size());
  crypto::wipe(out);
}

Bytes decrypt_attachment(ByteView ciphertext, const EncryptedFile& file) {
  auto keys = AttachmentKeys::from(file);
  // Compares the digest before any plaintext is produced; CTR alone would decrypt altered bytes
  // without noticing.
  if (!crypto::constant_time_equal(crypto::sha256(ciphertext), keys.sha256))
    throw Error(Error::Kind::protocol, "the attachment's hash does not match");
  Bytes plain(ciphertext.begin(), ciphertext.end());
  aes_ctr_at(keys, 0, plain);
  return plain;
}

EncryptedAttachment encrypt_attachment(ByteView plaintext, crypto::RandomSource& random) {
  AttachmentKeys keys;
  random.fill(keys.key);
  // The last 8 bytes of the counter block stay zero so the counter never wraps into the nonce.
  random.fill(std::span(keys.iv).first(8));
  EncryptedAttachment out;
  out.ciphertext.assign(plaintext.begin(), plaintext.end());
  // Block 0 uses the IV itself as its counter, matching the offset 0 in decrypt_attachment.
  aes_ctr_at(keys, 0, out.ciphertext);
  out.file.key.k = crypto::base64url_encode(keys.key);
  out.file.iv = crypto::base64_encode(keys.iv);
  // Must follow the encryption step, because the receiver hashes the ciphertext it downloaded.
  out.file.hashes["sha256"] = crypto::base64_encode(crypto::sha256(out.ciphertext));
  return out;
}

}  // namespace matrix::media
