#include "matrix/core/json.hpp"

#include <fmt/format.h>

namespace matrix::core {

json parse_json_object(std::string_view body, std::string_view what) {
  auto value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw Error(Error::Kind::protocol, fmt::format("{} is not valid JSON", what));
  if (!value.is_object()) throw Error(Error::Kind::protocol, fmt::format("{} is not a JSON object", what));
  return value;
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
