/*
 * Turns a passphrase and salt into a store's two 32-byte keys, either by two HKDF expansions with
 * different labels or by splitting one 64-byte PBKDF2 output.
 */
#include "matrix/store/store_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "matrix/crypto/primitives.hpp"
#include "matrix/store/error.hpp"

namespace matrix::store {
namespace {

void expand_into(std::array<unsigned char, 32>& key, std::string_view passphrase, ByteView salt,
                 const std::string& info) {
  Bytes out;
  try {
    out = crypto::hkdf_sha256(crypto::as_bytes(passphrase), salt, crypto::as_bytes(info), key.size());
  } catch (const std::exception&) {
    // The same error type as the PBKDF2 path throws, so callers handle one kind of failure.
    throw StoreError("store key derivation failed");
  }
  std::memcpy(key.data(), out.data(), key.size());
  crypto::wipe(out);
}

}  // namespace

StoreKeys::~StoreKeys() {
  // A plain memset just before the object dies could be optimised away.
  OPENSSL_cleanse(values.data(), values.size());
  OPENSSL_cleanse(lookup.data(), lookup.size());
}

StoreKeys derive_store_keys_hkdf(std::string_view passphrase, ByteView salt, std::string_view store_label) {
  StoreKeys keys;
  // For "state" the values key uses "velto store v1/state/values"; changing any of this text gives
  // different keys, and existing stores would no longer open.
  const std::string label = "velto store v1/" + std::string(store_label);
  expand_into(keys.values, passphrase, salt, label + "/values");
  expand_into(keys.lookup, passphrase, salt, label + "/lookup keys");
  return keys;
}

StoreKeys derive_store_keys_pbkdf2(std::string_view passphrase, ByteView salt, std::uint32_t iterations) {
  // The first half of the output encrypts, the second keys the lookup hashes, as these stores
  // were written.
  unsigned char out[64];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), sizeof out,
                        out) != 1)
    throw StoreError("store key derivation failed");
  StoreKeys keys;
  std::memcpy(keys.values.data(), out, 32);
  std::memcpy(keys.lookup.data(), out + 32, 32);
  // The stack buffer still holds both keys after the copies.
  OPENSSL_cleanse(out, sizeof out);
  return keys;
}

}  // namespace matrix::store
