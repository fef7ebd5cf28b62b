#pragma once
// Small helpers for reading the JSON the server sends: parse an answer as an object, read a
// field of an expected type. A malformed answer is a matrix::Error of kind protocol.
#include "matrix/core/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace matrix::core {

using nlohmann::json;

// Parses `body` and checks that it is a JSON object; `what` names the request in the error
// ("the login answer is not valid JSON").
json parse_json_object(std::string_view body, std::string_view what);

// The string at `key`, or nullopt when it is missing or not a string.
std::optional<std::string> get_string(const json& object, std::string_view key);
// The boolean at `key`, or nullopt when it is missing or not a boolean.
std::optional<bool> get_bool(const json& object, std::string_view key);
// The integer at `key`, or nullopt when it is missing or not an integer.
std::optional<std::int64_t> get_int(const json& object, std::string_view key);

// The string at `key`; throws a protocol error naming `what` when it is missing or mistyped.
std::string require_string(const json& object, std::string_view key, std::string_view what);

}  // namespace matrix::core
