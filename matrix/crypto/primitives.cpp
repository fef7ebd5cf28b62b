/*
 * Wraps OpenSSL in functions that take byte views and return owned values. OpenSSL objects sit in
 * unique_ptrs with the small deleters below, so a throw halfway still frees them. The AES
 * functions share run_cipher, and both key pair types rebuild an OpenSSL key from their stored raw
 * bytes for each operation, so no key object outlives a call. Errors leave as CryptoError, where
 * the kind separates bad input from library trouble; ed25519_verify turns its failures into false
 * instead.
 */
#include "matrix/crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

#include "matrix/crypto/error.hpp"

namespace matrix::crypto {
namespace {

[[noreturn]] void fail(const char* what) { throw CryptoError(CryptoError::Kind::library, what); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Guards fixed-size inputs. OpenSSL takes a cipher key or IV as a bare pointer with no length, so
// a shorter view would be read past its end.
void require_length(ByteView b, std::size_t n, const char* what) {
  if (b.size() != n) throw CryptoError(CryptoError::Kind::malformed, std::string(what) + " has the wrong length");
}

// The OpenSSL calls that use this take int lengths. The margin of 32 leaves room for output that
// grows by a 16-byte block, so len + tail in run_cipher also fits an int.
int int_size(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX) - 32) throw CryptoError(CryptoError::Kind::limit, "input too large");
  return static_cast<int>(n);
}

Bytes run_cipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, ByteView in, bool padding) {
  require_length(key, 32, "AES key");
  require_length(iv, 16, "AES IV");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cipher context");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) fail("cipher init");
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  // One spare block makes room for padding: 16 bytes of CBC plaintext become 32 bytes of
  // ciphertext.
  Bytes out(in.size() + 16);
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), int_size(in.size())) != 1) fail("cipher update");
  int tail = 0;
  // Final writes behind the len bytes already produced. On CBC decryption the padding is checked
  // here, so a wrong key passes the update and usually fails at this step.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
    throw CryptoError(CryptoError::Kind::malformed, "bad padding or ciphertext length");
  // Keeps only what was written. Encrypting 16 bytes in CBC gives len 16 and tail 16; decrypting
  // those 32 gives len 16 and tail 0, as the last block was all padding.
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

Pkey raw_private(int type, ByteView key) {
  Pkey p(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!p) fail("raw private key");
  return p;
}

Key32 raw_public_of(EVP_PKEY* p) {
  Key32 pub{};
  std::size_t len = pub.size();
  // len goes in as the buffer size and comes back as the count written, so a key of another size
  // is refused rather than returned partly filled.
  if (EVP_PKEY_get_raw_public_key(p, pub.data(), &len) != 1 || len != pub.size()) fail("raw public key");
  return pub;
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  // An empty container may return a null data pointer, so size zero skips the call.
  if (size) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled here without passing them to
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    fail("sha256");
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // Gives empty inputs a non-null address. The length passed is still 0, so this byte never enters
  // the MAC.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), int_size(key.size()),
            data.empty() ? &empty : data.data(), data.size(), out.data(), &len) ||
      len != 32)
    fail("hmac-sha256");
  return out;
}

// OpenSSL's HKDF does extract and expand in one derive call by default. SHA-256 limits the output
// to 255 × 32 = 8160 bytes; a larger length makes derive fail and throws.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fail("hkdf fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fail("hkdf context");
  // HKDF with no salt uses HashLen zero bytes; an HMAC key of zeros equals an empty key.
  static const std::uint8_t zero_salt[32] = {};
  // The parameter constructor wants a non-const pointer, hence a local array; its length argument
  // of 0 means the string is measured up to its terminator.
  char digest[] = "SHA256";
  // Digest, key, salt and info plus the end marker fill exactly five slots, so another parameter
  // needs a larger array. Entries point at the buffers without copying, so these must stay alive
  // until derive returns.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(zero_salt), sizeof zero_salt);
  else
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("hkdf derive");
  return out;
}

Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  return run_cipher(EVP_aes_256_cbc(), true, key, iv, plaintext, true);
}

Bytes aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  // Padding is always added, so even an empty plaintext encrypts to 16 bytes. An empty or 20-byte
  // ciphertext therefore cannot be valid and is refused before the cipher runs.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0)
    throw CryptoError(CryptoError::Kind::malformed, "ciphertext is not a whole number of blocks");
  return run_cipher(EVP_aes_256_cbc(), false, key, iv, ciphertext, true);
}

Bytes aes256_ctr(ByteView key, ByteView iv, ByteView data) {
  // Counter mode XORs data with a keystream, so this one direction both encrypts and decrypts, and
  // the output is as long as the input.
  return run_cipher(EVP_aes_256_ctr(), true, key, iv, data, false);
}

namespace {

// A key pair made from 32 fresh random bytes, wiped once the pair holds its own copy.
template <typename KeyPair>
KeyPair from_random_seed(RandomSource& random, KeyPair (*make)(ByteView)) {
  Key32 seed{};
  random.fill(seed);
  KeyPair kp = make(seed);
  wipe(seed);
  return kp;
}

}  // namespace

Curve25519KeyPair Curve25519KeyPair::from_private(ByteView private_key) {
  // Must come before the copy, which writes into a 32-byte array without a bound of its own.
  require_length(private_key, 32, "Curve25519 private key");
  Curve25519KeyPair kp;
  std::copy(private_key.begin(), private_key.end(), kp.private_key.begin());
  Pkey p = raw_private(EVP_PKEY_X25519, private_key);
  kp.public_key = raw_public_of(p.get());
  return kp;
}

Curve25519KeyPair Curve25519KeyPair::generate(RandomSource& random) {
  return from_random_seed(random, &Curve25519KeyPair::from_private);
}

Key32 Curve25519KeyPair::shared_secret(ByteView their_public) const {
  require_length(their_public, 32, "Curve25519 public key");
  Pkey ours = raw_private(EVP_PKEY_X25519, private_key);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, their_public.data(), their_public.size()));
  // Failures tied to the peer's key are reported as malformed, while trouble setting up our own
  // side is a library error, so callers can tell the two apart.
  if (!theirs) throw CryptoError(CryptoError::Kind::malformed, "bad Curve25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fail("x25519 init");
  // OpenSSL refuses peers whose shared secret would be all zeros.
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1)
    throw CryptoError(CryptoError::Kind::malformed, "unusable Curve25519 public key");
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    throw CryptoError(CryptoError::Kind::malformed, "unusable Curve25519 public key");
  return out;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(ByteView seed) {
  require_length(seed, 32, "Ed25519 seed");
  Ed25519KeyPair kp;
  std::copy(seed.begin(), seed.end(), kp.seed.begin());
  Pkey p = raw_private(EVP_PKEY_ED25519, seed);
  kp.public_key = raw_public_of(p.get());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::generate(RandomSource& random) {
  return from_random_seed(random, &Ed25519KeyPair::from_seed);
}

Signature64 Ed25519KeyPair::sign(ByteView message) const {
  Pkey p = raw_private(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes through the one-shot EVP_DigestSign, not through update calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1) fail("ed25519 init");
  Signature64 sig{};
  std::size_t len = sig.size();
  static const std::uint8_t empty = 0;
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &empty : message.data(), message.size()) != 1 ||
      len != sig.size())
    fail("ed25519 sign");
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept {
  // Tests the sizes directly because require_length throws, and an exception leaving a noexcept
  // function ends the program.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!p) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1) return false;
  static const std::uint8_t empty = 0;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so a
  // plain non-zero test would accept some failures.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.empty() ? &empty : message.data(),
                          message.size()) == 1;
}

}  // namespace matrix::crypto
