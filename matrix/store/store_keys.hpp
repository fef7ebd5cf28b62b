#pragma once
// The two keys of one database, derived from the account's store passphrase and the database's
// own random salt: one encrypts the stored values, the other keys the hashes that lookup keys
// are stored under.
//
// The passphrase is a 256-bit random secret the program draws itself, so a store made now derives
// its keys with one HKDF-SHA-256 step, labelled per store and per purpose. Stores made before the
// derivation was recorded used 100,000 PBKDF2 rounds; they keep opening with the count they
// recorded.
#include <array>
#include <cstdint>
#include <string_view>

#include "matrix/store/sqlite.hpp"

namespace matrix::store {

enum class KeyDerivation { pbkdf2_sha256, hkdf_sha256 };

struct StoreKeys {
  std::array<unsigned char, 32> values{};  // ChaCha20-Poly1305
  std::array<unsigned char, 32> lookup{};  // HMAC-SHA-256

  StoreKeys() = default;
  StoreKeys(StoreKeys&&) = default;  // the moved-from copy is wiped by its own destructor
  StoreKeys& operator=(StoreKeys&&) = default;
  ~StoreKeys();
};

// `store_label` names the database within the account ("state", "crypto", …), so two databases
// never share a key even if their salts were equal.
StoreKeys derive_store_keys_hkdf(std::string_view passphrase, ByteView salt, std::string_view store_label);
StoreKeys derive_store_keys_pbkdf2(std::string_view passphrase, ByteView salt, std::uint32_t iterations);

// The marker a store made with HKDF keeps in its key record.
inline constexpr std::string_view hkdf_marker = "hkdf-sha256";

}  // namespace matrix::store
