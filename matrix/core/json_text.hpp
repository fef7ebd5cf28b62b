#pragma once
// Writing JSON text fast, for stores that write many events.
#include <nlohmann/json.hpp>

#include <string>

namespace matrix::core {

// Appends `value` as compact JSON text to `out`: the same text as value.dump(), written without
// the per-character work dump() does on strings that need no escaping (most of an event's text).
// Like dump(), it throws json::type_error on a string that is not valid UTF-8.
void append_json(std::string& out, const nlohmann::json& value);

}  // namespace matrix::core
