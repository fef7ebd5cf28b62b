#pragma once
// Encryption of stored values with a database's two keys (store_keys.hpp): one encrypts values
// (ChaCha20-Poly1305, a fresh random nonce per value), the other keys the HMAC-SHA-256 under
// which lookup keys (room ids, event ids, …) are stored, so no identifier is kept in the clear.
#include <array>
#include <cstdint>
#include <string_view>

#include "matrix/store/sqlite.hpp"
#include "matrix/store/store_keys.hpp"

namespace matrix::store {

class StoreCipher {
 public:
  static constexpr std::size_t salt_size = 16;  // of a database's key salt
  static constexpr std::size_t key_size = 16;  // bytes of a keyed identifier

  explicit StoreCipher(const StoreKeys& keys);
  ~StoreCipher();
  StoreCipher(const StoreCipher&) = delete;
  StoreCipher& operator=(const StoreCipher&) = delete;

  // `context` is bound into the authentication tag, so a value moved to another row or table no
  // longer decrypts.
  Bytes encrypt(std::string_view context, ByteView plaintext) const;
  Bytes encrypt(std::string_view context, std::string_view plaintext) const;
  // Throws StoreError when the value was altered, belongs elsewhere or needs another key.
  Bytes decrypt(std::string_view context, ByteView sealed) const;
  std::string decrypt_text(std::string_view context, ByteView sealed) const;

  // Keyed hash of an identifier within a domain ("room", "event", …): the form it is stored under.
  Bytes key(std::string_view domain, std::string_view text) const;

  static Bytes random_bytes(std::size_t n);

 private:
  std::array<unsigned char, 32> enc_key_{};
  std::array<unsigned char, 32> mac_key_{};
  struct Impl;
  Impl* impl_;
};

}  // namespace matrix::store
