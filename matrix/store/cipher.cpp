#include "matrix/store/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace matrix::store {
namespace {

constexpr unsigned char value_format = 1;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

[[noreturn]] void crypto_failure() { throw StoreError("store encryption failed"); }
[[noreturn]] void integrity_failure() {
  throw StoreError("a stored value failed its integrity check (the store was altered or damaged)");
}

}  // namespace

struct StoreCipher::Impl {
  EVP_CIPHER* cipher = nullptr;
  EVP_MD* md = nullptr;
  ~Impl() {
    EVP_CIPHER_free(cipher);
    EVP_MD_free(md);
  }
};

StoreCipher::StoreCipher(std::string_view passphrase, ByteView salt, std::uint32_t iterations)
    : impl_(new Impl) {
  std::unique_ptr<Impl> guard(impl_);
  impl_->cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  impl_->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!impl_->cipher || !impl_->md) throw StoreError("the store cipher is not available");
  unsigned char out[64];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), impl_->md, sizeof out,
                        out) != 1)
    throw StoreError("store key derivation failed");
  std::memcpy(enc_key_.data(), out, 32);
  std::memcpy(mac_key_.data(), out + 32, 32);
  OPENSSL_cleanse(out, sizeof out);
  guard.release();
}

StoreCipher::~StoreCipher() {
  OPENSSL_cleanse(enc_key_.data(), enc_key_.size());
  OPENSSL_cleanse(mac_key_.data(), mac_key_.size());
  delete impl_;
}

Bytes StoreCipher::random_bytes(std::size_t n) {
  Bytes b(n);
  if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw StoreError("no secure random source");
  return b;
}

Bytes StoreCipher::encrypt(std::string_view context, std::string_view plaintext) const {
  return encrypt(context, ByteView(reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()));
}

Bytes StoreCipher::encrypt(std::string_view context, ByteView plaintext) const {
  Bytes out(1 + nonce_size + plaintext.size() + tag_size);
  out[0] = value_format;
  unsigned char* nonce = out.data() + 1;
  if (RAND_bytes(nonce, nonce_size) != 1) crypto_failure();
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), impl_->cipher, enc_key_.data(), nonce, nullptr) != 1)
    crypto_failure();
  if (!context.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1)
    crypto_failure();
  unsigned char* ct = nonce + nonce_size;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    crypto_failure();
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) != 1) crypto_failure();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tag_size, ct + plaintext.size()) != 1)
    crypto_failure();
  return out;
}

Bytes StoreCipher::decrypt(std::string_view context, ByteView sealed) const {
  if (sealed.size() < 1 + nonce_size + tag_size || sealed[0] != value_format) integrity_failure();
  const unsigned char* nonce = sealed.data() + 1;
  const unsigned char* ct = nonce + nonce_size;
  std::size_t ct_len = sealed.size() - 1 - nonce_size - tag_size;
  Bytes out(ct_len);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), impl_->cipher, enc_key_.data(), nonce, nullptr) != 1)
    crypto_failure();
  if (!context.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1)
    crypto_failure();
  if (ct_len && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(ct_len)) != 1)
    integrity_failure();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tag_size,
                          const_cast<unsigned char*>(ct + ct_len)) != 1)
    crypto_failure();
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ct_len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    integrity_failure();
  }
  return out;
}

std::string StoreCipher::decrypt_text(std::string_view context, ByteView sealed) const {
  Bytes b = decrypt(context, sealed);
  return std::string(b.begin(), b.end());
}

Bytes StoreCipher::key(std::string_view domain, std::string_view text) const {
  // domain and text are separated by a NUL so ("ab","c") and ("a","bc") never collide.
  std::string input;
  input.reserve(domain.size() + 1 + text.size());
  input.append(domain).push_back('\0');
  input.append(text);
  Bytes out(32);
  unsigned int len = 0;
  if (!HMAC(impl_->md, mac_key_.data(), static_cast<int>(mac_key_.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &len))
    crypto_failure();
  return out;
}

}  // namespace matrix::store
