/*
 * Checks that encrypted attachments can be read back and that altered files or records are
 * refused. The first test encrypts the same data twice with the default random source and inspects
 * the record's fields. The second starts from one good file, then changes one thing at a time, so
 * a refusal can be traced to that change.
 */
#include "matrix/crypto/attachment.hpp"

#include <gtest/gtest.h>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/test_util.hpp"

namespace matrix::crypto {
namespace {

TEST(Attachment, RoundTripWithFreshKeyAndZeroCounter) {
  const std::string data(100000, 'a');
  const auto first = encrypt_attachment(as_bytes(data));
  const auto second = encrypt_attachment(as_bytes(data));
  // Equal input must not give equal output, since key and IV are drawn anew for each call.
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_NE(first.file["key"]["k"], second.file["key"]["k"]);
  // Counter mode needs no padding, so 100000 bytes stay 100000 bytes.
  EXPECT_EQ(first.ciphertext.size(), data.size());

  const nlohmann::json& f = first.file;
  EXPECT_EQ(f["v"], "v2");
  EXPECT_EQ(f["key"]["alg"], "A256CTR");
  EXPECT_EQ(f["key"]["kty"], "oct");
  EXPECT_EQ(f["key"]["ext"], true);
  EXPECT_EQ(f["key"]["key_ops"], nlohmann::json({"encrypt", "decrypt"}));
  EXPECT_EQ(base64url_decode(f["key"]["k"].get<std::string>()).size(), 32u);
  const Bytes iv = base64_decode(f["iv"].get<std::string>());
  ASSERT_EQ(iv.size(), 16u);
  EXPECT_EQ(Bytes(iv.begin() + 8, iv.end()), Bytes(8, 0));  // the block counter starts at zero
  const auto hash = sha256(first.ciphertext);
  EXPECT_EQ(base64_decode(f["hashes"]["sha256"].get<std::string>()), Bytes(hash.begin(), hash.end()));

  EXPECT_EQ(to_string(decrypt_attachment(first.ciphertext, f)), data);
  // The two calls use different keys, yet the record fits: both ciphertexts are empty, so their
  // hashes agree, and there is nothing to decrypt wrongly.
  EXPECT_TRUE(decrypt_attachment(encrypt_attachment({}).ciphertext, encrypt_attachment({}).file).empty());
}

TEST(Attachment, DamagedFileOrRecordIsRefused) {
  testing::ScriptedRandom random;
  const auto enc = encrypt_attachment(as_bytes("confidential picture"), random);
  Bytes damaged = enc.ciphertext;
  // Flipping a single bit is enough to change the hash. The record is still well formed, so the
  // reason must be bad_mac and not malformed.
  damaged[0] ^= 1;
  try {
    decrypt_attachment(damaged, enc.file);
    FAIL() << "damaged file decrypted";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.reason(), CryptoError::Kind::bad_mac);
  }
  Bytes truncated(enc.ciphertext.begin(), enc.ciphertext.end() - 1);
  EXPECT_THROW(decrypt_attachment(truncated, enc.file), CryptoError);

  // Returns a changed copy of the good record and leaves the original as it is. A null value means
  // that the member is removed, not set to null.
  auto with = [&](const nlohmann::json::json_pointer& where, const nlohmann::json& value) {
    nlohmann::json f = enc.file;
    if (value.is_null()) f.at(where.parent_pointer()).erase(where.back());
    else f[where] = value;
    return f;
  };
  using P = nlohmann::json::json_pointer;
  // Includes values that decode properly but have the wrong length, such as a 16-byte key and an
  // 8-byte IV, and a record that is an array instead of an object.
  const nlohmann::json bad_records[] = {
      with(P("/v"), "v1"),
      with(P("/v"), nullptr),
      with(P("/key/alg"), "A128CTR"),
      with(P("/key/kty"), "RSA"),
      with(P("/key/key_ops"), nlohmann::json({"encrypt"})),
      with(P("/key/k"), base64url_encode(Bytes(16, 1))),
      with(P("/iv"), base64_encode(Bytes(8, 0))),
      with(P("/iv"), "not base64!"),
      with(P("/hashes"), nullptr),
      with(P("/hashes/sha256"), 5),
      nlohmann::json::array(),
  };
  for (const auto& f : bad_records) EXPECT_THROW(decrypt_attachment(enc.ciphertext, f), CryptoError) << f.dump();
  // The untouched pair still decrypts, so the refusals above come from the changes and not from
  // the starting record.
  EXPECT_EQ(to_string(decrypt_attachment(enc.ciphertext, enc.file)), "confidential picture");
}

}  // namespace
}  // namespace matrix::crypto
