#pragma once
// Canonical JSON (keys sorted by code point, no insignificant whitespace, UTF-8, integers only)
// and the Matrix way of signing JSON objects: the signature covers the canonical form of the
// object without its "signatures" and "unsigned" members and is stored under
// signatures.<user id>.<key id> as unpadded base64.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto {

// Throws CryptoError(malformed) for floating-point numbers, integers outside ±(2^53 − 1) and
// invalid UTF-8, which have no canonical form.
std::string canonical_json(const nlohmann::json& value);

// The bytes a signature covers: canonical JSON of `object` minus "signatures" and "unsigned".
std::string signable_json(const nlohmann::json& object);

// Adds a signature by `key` under signatures[user_id][key_id] (other signatures are kept).
void sign_json(nlohmann::json& object, const Ed25519KeyPair& key, std::string_view user_id, std::string_view key_id);

// True when signatures[user_id][key_id] is a valid signature of `object` by `public_key`
// (unpadded base64). False for a missing, malformed or wrong signature.
bool verify_json_signature(const nlohmann::json& object, std::string_view public_key_base64, std::string_view user_id,
                           std::string_view key_id) noexcept;

}  // namespace matrix::crypto
