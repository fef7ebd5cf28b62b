/*
 * Checks the primitives, base64 and canonical JSON against fixed expected outputs, then feeds them
 * altered or malformed input that must be refused. Binary values are written as hex, and results
 * are turned back into hex so that a mismatch prints readable text. The last test combines the
 * layers, since signing JSON needs a key, base64 and a canonical form. The tests share no state
 * and can run in any order.
 */
#include "matrix/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/canonical_json.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/test_util.hpp"

namespace matrix::crypto {
namespace {

using testing::hex;
using testing::to_hex;

// Public keys are compared before the exchange, so a fault in deriving them shows up apart from a
// fault in shared_secret. The exchange then runs from both sides and must meet at one value.
TEST(Primitives, X25519MatchesRfc7748) {
  auto alice = Curve25519KeyPair::from_private(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = Curve25519KeyPair::from_private(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(to_hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(alice.shared_secret(bob.public_key)), shared);
  EXPECT_EQ(to_hex(bob.shared_secret(alice.public_key)), shared);
  // A low-order point would give an all-zero secret; it is refused.
  EXPECT_THROW(alice.shared_secret(Key32{}), CryptoError);
}

// Ed25519 signatures are deterministic, so the complete signature can be compared with a constant.
TEST(Primitives, Ed25519MatchesRfc8032) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // The first case has an empty message, which exercises the empty-pointer handling in both sign
  // and ed25519_verify; the second signs the single byte 0x72.
  for (const auto& c : cases) {
    auto kp = Ed25519KeyPair::from_seed(hex(c.seed));
    EXPECT_EQ(to_hex(kp.public_key), c.pub);
    const Bytes msg = hex(c.msg);
    const auto sig = kp.sign(msg);
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(kp.public_key, msg, sig));
    Bytes bad_msg = msg;
    // Appending a byte also works for the empty message, which has no byte to flip.
    bad_msg.push_back(0);
    EXPECT_FALSE(ed25519_verify(kp.public_key, bad_msg, sig));
    auto bad_sig = sig;
    // Changes one bit among the first 32 bytes, the half of the signature that encodes the point
    // R.
    bad_sig[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(kp.public_key, msg, bad_sig));
    // A 31-byte key must yield false through the length check, without an exception.
    EXPECT_FALSE(ed25519_verify(ByteView(kp.public_key).first(31), msg, sig));
  }
}

// An output of 42 bytes exceeds one 32-byte SHA-256 result, so expand has to produce a second
// block and cut it to 10 bytes. The second call passes an empty salt and so takes the zero_salt
// branch.
TEST(Primitives, HkdfMatchesRfc5869) {
  const Bytes ikm(22, 0x0b);
  EXPECT_EQ(to_hex(hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt and no info.
  EXPECT_EQ(to_hex(hkdf_sha256(ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Primitives, HmacAndShaMatchPublishedVectors) {
  EXPECT_EQ(to_hex(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty view is a valid message of length zero and must hash normally.
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Primitives, AesMatchesNistVectorsAndRejectsBadPadding) {
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes block = hex("6bc1bee22e409f96e93d7e117393172a");
  const Bytes cbc = aes256_cbc_encrypt(key, hex("000102030405060708090a0b0c0d0e0f"), block);
  ASSERT_EQ(cbc.size(), 32u);  // a full block of padding follows
  EXPECT_EQ(to_hex(ByteView(cbc).first(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  // Decryption must also drop the padding block, going from 32 bytes back to 16.
  EXPECT_EQ(aes256_cbc_decrypt(key, hex("000102030405060708090a0b0c0d0e0f"), cbc), block);

  EXPECT_EQ(to_hex(aes256_ctr(key, hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), block)), "601ec313775789a5b7a7f504bbf3d228");

  // Decrypting with the wrong key leaves garbage padding (with overwhelming probability).
  Bytes wrong = key;
  // One flipped key bit is enough. Key, IV and ciphertext are all constants, so the outcome is the
  // same on each run.
  wrong[0] ^= 1;
  EXPECT_THROW(aes256_cbc_decrypt(wrong, hex("000102030405060708090a0b0c0d0e0f"), cbc), CryptoError);
  // 20 is not a multiple of 16, so this is refused before run_cipher is reached.
  EXPECT_THROW(aes256_cbc_decrypt(key, hex("000102030405060708090a0b0c0d0e0f"), ByteView(cbc).first(20)), CryptoError);
  // AES also exists with 16-byte keys, but run_cipher insists on 32.
  EXPECT_THROW(aes256_cbc_encrypt(ByteView(key).first(16), Bytes(16), block), CryptoError);
}

TEST(Primitives, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  // The difference sits in the last byte, so a comparison that ended too soon would miss it.
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Base64, EncodesUnpaddedAndDecodesStrictly) {
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more: "f" gives two characters, "fo"
  // three and "foo" four, with no "=" written.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(to_string(base64_decode(encoded)), plain);
  }
  EXPECT_EQ(to_string(base64_decode("Zm8=")), "fo");  // padding is accepted on input
  EXPECT_EQ(to_string(base64_decode("Zg==")), "f");
  // These 24 bits split into the 6-bit values 62, 63, 62, 63, the two places where the standard
  // and URL alphabets differ.
  const Bytes odd = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(odd), "+/+/");
  EXPECT_EQ(base64url_encode(odd), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), odd);
  // In order: too few bits for a byte, a character outside the alphabet, one "=" too many, one "="
  // too few, and the URL alphabet given to the standard decoder.
  for (const char* bad : {"Z", "Zm9v!", "Zm8==", "Zg=", "-_-_"}) EXPECT_THROW(base64_decode(bad), CryptoError) << bad;
  EXPECT_THROW(base64url_decode("+/+/"), CryptoError);
}

TEST(CanonicalJson, FollowsMatrixRules) {
  // Together the pairs require sorted keys at each depth, no extra spaces, array order kept, and
  // non-ASCII text written as itself instead of as an escape. 日 (U+65E5) sorts before 本 (U+672C).
  const std::pair<const char*, const char*> cases[] = {
      {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
      {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
      {R"({"auth":{"success":true,"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"medium":"email","address":"john.doe@example.org"},{"medium":"msisdn","address":"123456789"}]}}})",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {R"({"a": "日本語"})", R"({"a":"日本語"})"},
      {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
      {R"({"a": "\u65E5"})", R"({"a":"日"})"},
      {R"({"a": null})", R"({"a":null})"},
      {R"({"a": "\u0000\n\"\\/"})", R"({"a":"\u0000\n\"\\/"})"},
      {R"({"a": -9007199254740991})", R"({"a":-9007199254740991})"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(canonical_json(nlohmann::json::parse(in)), out) << in;
  // Fractions are refused, as are integers beyond ±(2^53 − 1), which is 9007199254740991. The last
  // input hides its number in an array, so the check has to reach nested values.
  for (const char* bad : {R"({"a": 1.5})", R"({"a": 9007199254740992})", R"({"a": [-9007199254740992]})"})
    EXPECT_THROW(canonical_json(nlohmann::json::parse(bad)), CryptoError) << bad;
}

TEST(CanonicalJson, SignsAndVerifiesLikeThePublishedExample) {
  const auto key = Ed25519KeyPair::from_seed(base64_decode("YJDBA9Xnr2sVqXD9Vj7XVUnmFZcZrlw8Md7kMW+3XA1"));
  nlohmann::json empty = nlohmann::json::object();
  sign_json(empty, key, "domain", "ed25519:1");
  // The signature is added to the object itself, under the signing name and then the key id.
  EXPECT_EQ(empty["signatures"]["domain"]["ed25519:1"],
            "K8280/U9SSy9IVtjBuVeLr+HpOB4BQFWbg+UZaADMtTdGYI7Geitb76LTrr5QV/7Xg4ahLwYGYZzuHGZKM5ZAQ");
  nlohmann::json obj = {{"one", 1}, {"two", "Two"}};
  sign_json(obj, key, "domain", "ed25519:1");
  EXPECT_EQ(obj["signatures"]["domain"]["ed25519:1"],
            "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw");

  const std::string pub = base64_encode(key.public_key);
  // "unsigned" and other signatures are outside what is signed.
  obj["unsigned"] = {{"age", 5}};
  // "AAAA" decodes to three bytes, far short of a 64-byte signature. It must not disturb the check
  // of the first signature, and must fail when asked for by name.
  obj["signatures"]["other"]["ed25519:x"] = "AAAA";
  EXPECT_TRUE(verify_json_signature(obj, pub, "domain", "ed25519:1"));
  // No signature is stored under this key id, and that gives false, not an exception.
  EXPECT_FALSE(verify_json_signature(obj, pub, "domain", "ed25519:2"));
  EXPECT_FALSE(verify_json_signature(obj, pub, "other", "ed25519:x"));
  // Unlike the additions above, this changes a signed member, so the signature that just passed
  // must now fail.
  obj["two"] = "Three";
  EXPECT_FALSE(verify_json_signature(obj, pub, "domain", "ed25519:1"));
  // An array cannot hold a "signatures" member; this too must be answered with false.
  EXPECT_FALSE(verify_json_signature(nlohmann::json::array(), pub, "domain", "ed25519:1"));
}

}  // namespace
}  // namespace matrix::crypto
