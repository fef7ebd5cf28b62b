#pragma once
// The requests the encryption machine asks its carrier to send, one type per endpoint. The
// carrier turns each into an HTTP request (matrix/crypto/client/requests.hpp) and reports the
// answer back under the request's id.
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace matrix::crypto {

// POST /keys/upload: any of our signed device keys, one-time keys and fallback keys.
struct KeysUploadRequest {
  std::optional<nlohmann::json> device_keys;
  nlohmann::json one_time_keys = nlohmann::json::object();  // key id → signed key object
  nlohmann::json fallback_keys = nlohmann::json::object();
};

// POST /keys/query: every device of these users.
struct KeysQueryRequest {
  std::vector<std::string> users;
  std::chrono::milliseconds timeout{10'000};
};

// POST /keys/claim: one key of `algorithm` for each (user, device).
struct KeysClaimRequest {
  std::map<std::string, std::map<std::string, std::string>> one_time_keys;  // user → device → algorithm
  std::chrono::milliseconds timeout{10'000};
};

// PUT /sendToDevice/{event_type}/{txn}, the transaction id being the request's id.
struct ToDeviceRequest {
  std::string event_type;
  nlohmann::json messages = nlohmann::json::object();  // user → device → content
};

struct OutgoingRequest {
  enum class Type { keys_upload, keys_query, keys_claim, to_device };
  using Body = std::variant<KeysUploadRequest, KeysQueryRequest, KeysClaimRequest, ToDeviceRequest>;

  std::string id;  // also the transaction id of a to-device request
  Body body;

  Type type() const { return static_cast<Type>(body.index()); }
  template <typename T>
  const T& as() const {
    return std::get<T>(body);
  }
};

}  // namespace matrix::crypto
