/*
 * Encrypts a file under a one-time key and returns the ciphertext with a JSON record that holds
 * what is needed to read it back. Decryption goes the other way: it validates the record, decodes
 * key, IV and hash, compares the hash and only then runs the cipher. The record contains the key
 * itself, so whoever has it can decrypt the file.
 */
#include "matrix/crypto/attachment.hpp"

#include <algorithm>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"

namespace matrix::crypto {
namespace {

[[noreturn]] void bad_record(const std::string& what) {
  throw CryptoError(CryptoError::Kind::malformed, "encrypted file record: " + what);
}

// The result refers into obj, which must outlive it. A member of another type is reported as
// missing as well.
const std::string& string_member(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) bad_record(std::string("missing \"") + name + "\"");
  return it->get_ref<const std::string&>();
}

}  // namespace

EncryptedAttachment encrypt_attachment(ByteView plaintext, RandomSource& random) {
  Key32 key{};
  random.fill(key);
  std::array<std::uint8_t, 16> iv{};
  // Only the first 8 bytes are random; the rest keep the zeros from the initialization above.
  random.fill(std::span<std::uint8_t>(iv).first(8));

  EncryptedAttachment out;
  out.ciphertext = aes256_ctr(key, iv, plaintext);
  // Brace depth matters here: a list made up of name/value pairs becomes an object, while the
  // plain strings of key_ops become an array. The hash is taken over the ciphertext, so it can be
  // checked without decrypting.
  out.file = {
      {"key",
       {{"kty", "oct"}, {"key_ops", {"encrypt", "decrypt"}}, {"alg", "A256CTR"}, {"k", base64url_encode(key)}, {"ext", true}}},
      {"iv", base64_encode(iv)},
      {"hashes", {{"sha256", base64_encode(sha256(out.ciphertext))}}},
      {"v", "v2"},
  };
  // Clears the local copy only; the encoded key stays in the record.
  wipe(key);
  return out;
}

Bytes decrypt_attachment(ByteView ciphertext, const nlohmann::json& file) {
  if (!file.is_object()) bad_record("not an object");
  if (string_member(file, "v") != "v2") bad_record("unsupported version");
  const auto key_it = file.find("key");
  if (key_it == file.end() || !key_it->is_object()) bad_record("missing \"key\"");
  const nlohmann::json& jwk = *key_it;
  if (string_member(jwk, "kty") != "oct" || string_member(jwk, "alg") != "A256CTR") bad_record("unsupported key type");
  const auto ops = jwk.find("key_ops");
  // Other operations may be listed beside "decrypt", in any order.
  if (ops == jwk.end() || !ops->is_array() || std::find(ops->begin(), ops->end(), "decrypt") == ops->end())
    bad_record("key may not decrypt");
  const auto hashes = file.find("hashes");
  if (hashes == file.end() || !hashes->is_object()) bad_record("missing \"hashes\"");

  Bytes key = base64url_decode(string_member(jwk, "k"));
  const Bytes iv = base64_decode(string_member(file, "iv"));
  const Bytes expected = base64_decode(string_member(*hashes, "sha256"));
  // Valid base64 can still decode to the wrong size: a 16-byte key would suit AES-128, not the
  // AES-256 used here.
  if (key.size() != 32) bad_record("key has the wrong length");
  if (iv.size() != 16) bad_record("IV has the wrong length");

  // Nothing is decrypted unless the ciphertext is exactly what was uploaded.
  if (!constant_time_equal(sha256(ciphertext), expected))
    throw CryptoError(CryptoError::Kind::bad_mac, "encrypted file does not match its hash");
  // In counter mode the same operation encrypts and decrypts, as both XOR the data with the key
  // stream.
  Bytes plaintext = aes256_ctr(key, iv, ciphertext);
  wipe(key);
  return plaintext;
}

}  // namespace matrix::crypto
