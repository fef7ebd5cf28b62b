#include "matrix/store/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

// Counts the forks of this process, so a child never hands out nonces its parent drew (asking
// for the process id per value would be a system call each time).
std::atomic<unsigned> fork_generation{0};

unsigned current_fork_generation() {
  static const bool counted = pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }) == 0;
  if (!counted) crypto_failure();
  return fork_generation.load(std::memory_order_relaxed);
}

// Random nonces drawn in batches: one RAND_bytes call per value costs more than the sealing.
// The batch is per thread and per process (a forked child draws its own).
void fill_nonce(unsigned char* nonce) {
  struct Pool {
    unsigned char bytes[nonce_size * 256];
    std::size_t used = sizeof bytes;
    unsigned generation = 0;
  };
  thread_local Pool pool;
  const unsigned generation = current_fork_generation();
  if (pool.used + nonce_size > sizeof pool.bytes || pool.generation != generation) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) crypto_failure();
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(nonce, pool.bytes + pool.used, nonce_size);
  OPENSSL_cleanse(pool.bytes + pool.used, nonce_size);  // never handed out twice
  pool.used += nonce_size;
}

// Cipher contexts per thread and direction, reused: making a context costs more than sealing a
// small value, and so does setting its key, so a context keeps the key of the store cipher that
// used it last and then only takes the next nonce.
struct ThreadCtx {
  CtxPtr ctx{EVP_CIPHER_CTX_new()};
  std::uint64_t keyed_for = 0;  // StoreCipher::Impl::id, 0 for none
};

ThreadCtx& thread_ctx(bool encrypting) {
  thread_local ThreadCtx sealing, opening;
  ThreadCtx& c = encrypting ? sealing : opening;
  if (!c.ctx) crypto_failure();
  return c;
}

std::atomic<std::uint64_t> next_cipher_id{1};

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

}  // namespace

struct StoreCipher::Impl {
  const std::uint64_t id = next_cipher_id.fetch_add(1);  // never reused, unlike an address
  EVP_CIPHER* cipher = nullptr;
  EVP_MAC* mac = nullptr;
  MacCtxPtr keyed_mac;  // HMAC-SHA-256 already keyed; each use works on a copy
  // Copies of keyed_mac not in use, kept for the next keyed hash: copying a keyed context costs
  // more than hashing an identifier, and a context reset with no key keeps its key.
  std::mutex spare_mutex;
  std::vector<MacCtxPtr> spare_macs;
  ~Impl() {
    spare_macs.clear();
    keyed_mac.reset();
    EVP_MAC_free(mac);
    EVP_CIPHER_free(cipher);
  }
};

StoreCipher::StoreCipher(const StoreKeys& keys) : impl_(new Impl) {
  std::unique_ptr<Impl> guard(impl_);
  impl_->cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!impl_->cipher) throw StoreError("the store cipher is not available");
  enc_key_ = keys.values;
  mac_key_ = keys.lookup;
  impl_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!impl_->mac) throw StoreError("the store cipher is not available");
  impl_->keyed_mac.reset(EVP_MAC_CTX_new(impl_->mac));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  if (!impl_->keyed_mac || EVP_MAC_init(impl_->keyed_mac.get(), mac_key_.data(), mac_key_.size(), params) != 1)
    throw StoreError("the store cipher is not available");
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
  fill_nonce(nonce);
  ThreadCtx& tc = thread_ctx(true);
  EVP_CIPHER_CTX* ctx = tc.ctx.get();
  int len = 0;
  const bool keyed = tc.keyed_for == impl_->id;
  tc.keyed_for = 0;  // until this value is sealed
  if (EVP_EncryptInit_ex2(ctx, keyed ? nullptr : impl_->cipher, keyed ? nullptr : enc_key_.data(), nonce, nullptr) != 1)
    crypto_failure();
  if (!context.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1)
    crypto_failure();
  unsigned char* ct = nonce + nonce_size;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    crypto_failure();
  if (EVP_EncryptFinal_ex(ctx, ct + plaintext.size(), &len) != 1) crypto_failure();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tag_size, ct + plaintext.size()) != 1)
    crypto_failure();
  tc.keyed_for = impl_->id;
  return out;
}

Bytes StoreCipher::decrypt(std::string_view context, ByteView sealed) const {
  if (sealed.size() < 1 + nonce_size + tag_size || sealed[0] != value_format) integrity_failure();
  const unsigned char* nonce = sealed.data() + 1;
  const unsigned char* ct = nonce + nonce_size;
  std::size_t ct_len = sealed.size() - 1 - nonce_size - tag_size;
  Bytes out(ct_len);
  ThreadCtx& tc = thread_ctx(false);
  EVP_CIPHER_CTX* ctx = tc.ctx.get();
  int len = 0;
  const bool keyed = tc.keyed_for == impl_->id;
  tc.keyed_for = 0;  // until this value is opened
  if (EVP_DecryptInit_ex2(ctx, keyed ? nullptr : impl_->cipher, keyed ? nullptr : enc_key_.data(), nonce, nullptr) != 1)
    crypto_failure();
  if (!context.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1)
    crypto_failure();
  if (ct_len && EVP_DecryptUpdate(ctx, out.data(), &len, ct, static_cast<int>(ct_len)) != 1)
    integrity_failure();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_size,
                          const_cast<unsigned char*>(ct + ct_len)) != 1)
    crypto_failure();
  if (EVP_DecryptFinal_ex(ctx, out.data() + ct_len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    integrity_failure();
  }
  tc.keyed_for = impl_->id;
  return out;
}

std::string StoreCipher::decrypt_text(std::string_view context, ByteView sealed) const {
  Bytes b = decrypt(context, sealed);
  return std::string(b.begin(), b.end());
}

Bytes StoreCipher::key(std::string_view domain, std::string_view text) const {
  // domain and text are separated by a NUL so ("ab","c") and ("a","bc") never collide.
  MacCtxPtr ctx;
  {
    std::lock_guard lock(impl_->spare_mutex);
    if (!impl_->spare_macs.empty()) {
      ctx = std::move(impl_->spare_macs.back());
      impl_->spare_macs.pop_back();
    }
  }
  if (ctx) {
    if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1) crypto_failure();
  } else {
    ctx.reset(EVP_MAC_CTX_dup(impl_->keyed_mac.get()));
  }
  static const unsigned char nul = 0;
  unsigned char mac[32];
  std::size_t len = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(domain.data()), domain.size()) != 1 ||
      EVP_MAC_update(ctx.get(), &nul, 1) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac, &len, sizeof mac) != 1 || len != sizeof mac)
    crypto_failure();
  {
    std::lock_guard lock(impl_->spare_mutex);
    impl_->spare_macs.push_back(std::move(ctx));
  }
  // 128 bits keep distinct identifiers apart and halve the size of every index.
  return Bytes(mac, mac + key_size);
}

}  // namespace matrix::store
