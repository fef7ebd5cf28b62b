/*
 * Turns a published device-keys object into typed fields and answers lookups on the result.
 * parse_device_keys also keeps the whole object in raw, because has_valid_self_signature has to
 * verify the signature over what was received, not over the copied fields. Parsing proves nothing
 * about who made the object, so a caller that needs that must run the signature check as well.
 */
#include "matrix/crypto/machine/device_keys.hpp"

#include "matrix/core/json.hpp"
#include "matrix/crypto/canonical_json.hpp"
#include "matrix/crypto/error.hpp"

namespace matrix::crypto {
namespace {

[[noreturn]] void bad(const std::string& what) { throw CryptoError(CryptoError::Kind::malformed, "device keys: " + what); }

std::string string_field(const nlohmann::json& obj, const char* name) {
  auto value = core::get_string(obj, name);
  if (!value) bad(std::string("\"") + name + "\" missing or not text");
  return std::move(*value);
}

}  // namespace

std::optional<std::string> DeviceKeys::key(std::string_view algorithm) const {
  const auto it = keys.find(std::string(algorithm) + ":" + device_id);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DeviceKeys::first_key_of(std::string_view algorithm) const {
  for (const auto& [id, value] : keys) {
    const auto colon = id.find(':');
    // For "ed25519:ABC" the compared part is "ed25519". An id without a colon gives npos, so the
    // whole id is compared.
    if (std::string_view(id).substr(0, colon) == algorithm) return value;
  }
  return std::nullopt;
}

std::optional<std::string> DeviceKeys::display_name() const {
  const auto it = unsigned_data.find("device_display_name");
  if (it == unsigned_data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

DeviceKeys parse_device_keys(const nlohmann::json& object) {
  if (!object.is_object()) bad("not an object");
  DeviceKeys k;
  k.user_id = string_field(object, "user_id");
  k.device_id = string_field(object, "device_id");
  const auto algs = object.find("algorithms");
  if (algs == object.end() || !algs->is_array()) bad("\"algorithms\" missing or not a list");
  for (const auto& a : *algs) {
    if (!a.is_string()) bad("an algorithm is not text");
    k.algorithms.push_back(a.get<std::string>());
  }
  const auto keys = object.find("keys");
  if (keys == object.end() || !keys->is_object()) bad("\"keys\" missing or not an object");
  for (const auto& [id, value] : keys->items()) {
    if (!value.is_string()) bad("key " + id + " is not text");
    k.keys.emplace(id, value.get<std::string>());
  }
  // Absent signatures leave the default empty object; a present value of the wrong type is
  // refused.
  if (const auto s = object.find("signatures"); s != object.end()) {
    if (!s->is_object()) bad("\"signatures\" is not an object");
    k.signatures = *s;
  }
  // Unlike the fields above, a wrong type here is ignored, and display_name then finds nothing in
  // the empty object.
  if (const auto u = object.find("unsigned"); u != object.end() && u->is_object()) k.unsigned_data = *u;
  k.raw = object;
  return k;
}

bool has_valid_self_signature(const DeviceKeys& keys) noexcept {
  // The key is looked up under the object's own device id, so a signing key filed under another
  // name counts as missing.
  const auto ed = keys.key("ed25519");
  if (!ed) return false;
  return verify_json_signature(keys.raw, *ed, keys.user_id, "ed25519:" + keys.device_id);
}

}  // namespace matrix::crypto
