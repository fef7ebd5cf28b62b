#pragma once
// Small helpers for reading the JSON the server sends: parse an answer as an object, read a
// field of an expected type. A malformed answer is a matrix::Error of kind protocol.
#include "matrix/core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace matrix::core {

using nlohmann::json;

// Containers nested deeper than this in anything parsed from the network are dropped while
// parsing: copying, comparing or printing a value recurses once per level, and a hostile event
// nested 100,000 levels deep would exhaust the stack.
inline constexpr std::size_t max_network_json_depth = 128;

// Parses JSON text that came from the network. Arrays and objects nested deeper than
// max_network_json_depth are left out (with their key); the rest is kept. Text that is not JSON
// gives a discarded value (is_discarded()).
json parse_network_json(std::string_view text);

// The nesting depth of a value: 0 for a scalar, 1 for a flat array or object. Counted only up to
// limit + 1 (a result above `limit` means "deeper than limit"), recursing at most that deep.
std::size_t json_depth(const json& value, std::size_t limit);

// Parses `body` as network JSON and checks that it is a JSON object; `what` names the request in
// the error ("the login answer is not valid JSON").
json parse_json_object(std::string_view body, std::string_view what);

// The member at `key`, or nullptr when `object` is not an object or has no such member.
const json* member_at(const json& object, std::string_view key);
// The string at `key` without copying it, or nullptr when it is missing or not a string.
const std::string* string_at(const json& object, std::string_view key);
// The object at `key`, or an empty object when it is missing or not an object (an event's
// "content", for instance).
const json& object_at(const json& object, std::string_view key);

// The string at `key`, or nullopt when it is missing or not a string.
std::optional<std::string> get_string(const json& object, std::string_view key);
// The boolean at `key`, or nullopt when it is missing or not a boolean.
std::optional<bool> get_bool(const json& object, std::string_view key);
// The integer at `key`, or nullopt when it is missing or not an integer.
std::optional<std::int64_t> get_int(const json& object, std::string_view key);

// The string at `key`; throws a protocol error naming `what` when it is missing or mistyped.
std::string require_string(const json& object, std::string_view key, std::string_view what);

}  // namespace matrix::core
