/*
 * Validates a JSON value and then serialises it to one fixed text, which is what gets signed and
 * verified. Signing and verifying both obtain that text from signable_json, so they cover the same
 * bytes as long as the members outside the two excluded ones are equal. Errors surface as
 * CryptoError when serialising, while verification turns them into false.
 */
#include "matrix/crypto/canonical_json.hpp"

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"

namespace matrix::crypto {
namespace {

constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

void check_canonical(const nlohmann::json& v) {
  switch (v.type()) {
    // Decided by stored type, not by value: 1.0 is refused although it is whole.
    case nlohmann::json::value_t::number_float:
      throw CryptoError(CryptoError::Kind::malformed, "canonical JSON does not allow floating-point numbers");
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i > kMaxSafeInteger || i < -kMaxSafeInteger)
        throw CryptoError(CryptoError::Kind::malformed, "integer out of the canonical JSON range");
      break;
    }
    // The parser stores non-negative integers as unsigned, so the upper bound is needed here as
    // well as in the signed case. Comparing as unsigned keeps values above the int64 range from
    // wrapping to negative ones.
    case nlohmann::json::value_t::number_unsigned:
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSafeInteger))
        throw CryptoError(CryptoError::Kind::malformed, "integer out of the canonical JSON range");
      break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      throw CryptoError(CryptoError::Kind::malformed, "value has no JSON form");
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      // Iterating an object visits its values only; a key with invalid UTF-8 is caught later by
      // dump().
      for (const auto& child : v) check_canonical(child);
      break;
    default:
      break;
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  check_canonical(value);
  // nlohmann::json keeps object keys in std::map order, which for UTF-8 byte strings is code
  // point order; dump() without indentation writes no whitespace and escapes only what JSON
  // requires.
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    throw CryptoError(CryptoError::Kind::malformed, "JSON text is not valid UTF-8");
  }
}

std::string signable_json(const nlohmann::json& object) {
  if (!object.is_object()) throw CryptoError(CryptoError::Kind::malformed, "only JSON objects can be signed");
  // Works on a copy so the caller's object keeps both members; erasing an absent one does nothing.
  nlohmann::json copy = object;
  copy.erase("signatures");
  copy.erase("unsigned");
  return canonical_json(copy);
}

void sign_json(nlohmann::json& object, const Ed25519KeyPair& key, std::string_view user_id, std::string_view key_id) {
  const std::string text = signable_json(object);
  const Signature64 sig = key.sign(as_bytes(text));
  // Missing levels are created on the way, and an existing entry for the same user and key id is
  // overwritten.
  object["signatures"][std::string(user_id)][std::string(key_id)] = base64_encode(sig);
}

bool verify_json_signature(const nlohmann::json& object, std::string_view public_key_base64, std::string_view user_id,
                           std::string_view key_id) noexcept {
  // The function is noexcept, so an exception escaping from decoding or serialising would
  // terminate the program.
  try {
    if (!object.is_object()) return false;
    const auto sigs = object.find("signatures");
    if (sigs == object.end() || !sigs->is_object()) return false;
    const auto by_user = sigs->find(std::string(user_id));
    if (by_user == sigs->end() || !by_user->is_object()) return false;
    const auto sig = by_user->find(std::string(key_id));
    if (sig == by_user->end() || !sig->is_string()) return false;
    const Bytes signature = base64_decode(sig->get<std::string>());
    const Bytes key = base64_decode(public_key_base64);
    const std::string text = signable_json(object);
    return ed25519_verify(key, as_bytes(text), signature);
  } catch (...) {
    return false;
  }
}

}  // namespace matrix::crypto
