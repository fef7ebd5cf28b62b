#pragma once
// Device-keys objects as published through /keys/upload and returned by /keys/query:
// {"user_id", "device_id", "algorithms", "keys": {"<algorithm>:<key name>": key}, "signatures",
//  "unsigned"}.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace matrix::crypto {

inline constexpr const char* kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

struct DeviceKeys {
  std::string user_id;
  std::string device_id;
  std::vector<std::string> algorithms;
  std::map<std::string, std::string> keys;  // key id → key, ascending by key id
  nlohmann::json signatures = nlohmann::json::object();
  nlohmann::json unsigned_data = nlohmann::json::object();
  nlohmann::json raw;  // the object as received, for signature checks

  // The key with id "<algorithm>:<device id>", if present.
  std::optional<std::string> key(std::string_view algorithm) const;
  // The first key, in ascending key-id order, whose algorithm part is exactly `algorithm`.
  std::optional<std::string> first_key_of(std::string_view algorithm) const;
  std::optional<std::string> display_name() const;
};

// Parses the fields; throws CryptoError(malformed) when a required field is missing or of the
// wrong type. Checks no signature.
DeviceKeys parse_device_keys(const nlohmann::json& object);

// True when the object carries a valid self-signature: by its own "ed25519:<device id>" key,
// under its own user id.
bool has_valid_self_signature(const DeviceKeys& keys) noexcept;

}  // namespace matrix::crypto
