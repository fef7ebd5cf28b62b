#include "matrix/core/json.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace matrix::core {
namespace {

// The deepest nesting of arrays and objects in JSON text, outside strings. A cheap look before
// parsing, so the common shallow answer is parsed without a per-value callback.
std::size_t text_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

json parse_network_json(std::string_view text) {
  if (text_depth(text) <= max_network_json_depth) return json::parse(text, nullptr, /*allow_exceptions=*/false);
  // `depth` counts the containers around the one that starts: refusing it leaves it (and
  // everything inside it) out of the result.
  json::parser_callback_t keep_shallow = [](int depth, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
      return static_cast<std::size_t>(depth) < max_network_json_depth;
    return true;
  };
  return json::parse(text, keep_shallow, /*allow_exceptions=*/false);
}

std::size_t json_depth(const json& value, std::size_t limit) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, above] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    const std::size_t depth = above + 1;
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    for (const json& child : *v) pending.emplace_back(&child, depth);
  }
  return deepest;
}

json parse_json_object(std::string_view body, std::string_view what) {
  auto value = parse_network_json(body);
  if (value.is_discarded()) throw Error(Error::Kind::protocol, fmt::format("{} is not valid JSON", what));
  if (!value.is_object()) throw Error(Error::Kind::protocol, fmt::format("{} is not a JSON object", what));
  return value;
}

const json* member_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_at(const json& object, std::string_view key) {
  const json* value = member_at(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const json& object_at(const json& object, std::string_view key) {
  static const json empty = json::object();
  const json* value = member_at(object, key);
  return value && value->is_object() ? *value : empty;
}

std::optional<std::string> get_string(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> get_int(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string require_string(const json& object, std::string_view key, std::string_view what) {
  auto value = get_string(object, key);
  if (!value) throw Error(Error::Kind::protocol, fmt::format("{} has no \"{}\" text", what, key));
  return *value;
}

}  // namespace matrix::core
