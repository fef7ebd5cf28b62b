/*
 * Turns the JSON payload of a command into typed C++ values, or throws an ArgError whose text
 * names the key and the command. Each reader finds its value through lookup, the required ones by
 * way of required, then checks the JSON type and returns a copy. The two families differ on null:
 * an optional reader treats it as absent, while a required one reports it as a wrong type.
 */
#include "src/lib/args.hpp"

#include <fmt/format.h>

#include "runtime/echo.hpp"

namespace velto {

namespace args_detail {

// The command comes first in the parameters but second in the text: command "send" with key "room"
// gives "invalid args `room` for command `send`: ...".
std::string wrap(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The returned pointer refers into the payload, so it is valid only while the payload lives and is
// not changed.
const nlohmann::json* lookup(std::string_view command, std::string_view key, const Payload& payload,
                             bool null_is_absent) {
  // Comes before any other test, so a bytes payload fails even for an optional argument. It also
  // makes the std::get below pick the alternative that is held.
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
    throw ArgError(wrap(command, key,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command, key)));
  }
  const auto& json = std::get<nlohmann::json>(payload);
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  if (it == json.end() || (null_is_absent && it->is_null())) return nullptr;
  return &*it;
}

// Never returns, and callers depend on that: required dereferences its pointer right after this
// call.
void missing(std::string_view command, std::string_view key) {
  throw ArgError(wrap(command, key, fmt::format("command {} missing required key {}", command, key)));
}

void mismatch(std::string_view command, std::string_view key, const nlohmann::json& found, std::string_view expected) {
  throw ArgError(wrap(command, key, fmt::format("invalid type: {}, expected {}", describe_json(found), expected)));
}

// For a number of the right kind that does not fit the target type, hence "invalid value" and not
// "invalid type". Reading 70000 as a 16-bit unsigned integer gives "invalid value: integer
// `70000`, expected u16".
void out_of_range(std::string_view command, std::string_view key, const nlohmann::json& found,
                  std::string_view expected) {
  throw ArgError(wrap(command, key, fmt::format("invalid value: {}, expected {}", describe_json(found), expected)));
}

}  // namespace args_detail

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // Putting the text back into a JSON value makes dump add the quotes and escapes. The replace
    // handler matters because the default one throws on invalid UTF-8, which would hide the real
    // argument error.
    case nlohmann::json::value_t::string:
      // The page's text comes back in the error: only its start.
      return "string " + nlohmann::json(runtime::echo(value.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "a value";
  }
}

std::optional<std::string> read_optional_string_arg(std::string_view command, std::string_view key,
                                                    const Payload& payload) {
  const nlohmann::json* v = args_detail::lookup(command, key, payload);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) args_detail::mismatch(command, key, *v, "a string");
  return v->get<std::string>();
}

std::optional<bool> read_optional_bool_arg(std::string_view command, std::string_view key, const Payload& payload) {
  const nlohmann::json* v = args_detail::lookup(command, key, payload);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) args_detail::mismatch(command, key, *v, "a boolean");
  return v->get<bool>();
}

std::optional<double> read_optional_number_arg(std::string_view command, std::string_view key,
                                               const Payload& payload) {
  const nlohmann::json* v = args_detail::lookup(command, key, payload);
  if (v == nullptr) return std::nullopt;
  // Integers pass too, so 5 reads as 5.0, but the string "5" does not. Integers too large for a
  // double's precision are rounded.
  if (!v->is_number()) args_detail::mismatch(command, key, *v, "f64");
  return v->get<double>();
}

namespace {
// A required argument: present (JSON null included, which then fails on its type).
const nlohmann::json& required(std::string_view command, std::string_view key, const Payload& payload) {
  // Passing false keeps a JSON null, so the caller's type check reports "invalid type: null"
  // instead of a missing key.
  const nlohmann::json* v = args_detail::lookup(command, key, payload, false);
  if (v == nullptr) args_detail::missing(command, key);
  return *v;
}
}  // namespace

std::string read_string_arg(std::string_view command, std::string_view key, const Payload& payload) {
  const auto& v = required(command, key, payload);
  if (!v.is_string()) args_detail::mismatch(command, key, v, "a string");
  return v.get<std::string>();
}

bool read_bool_arg(std::string_view command, std::string_view key, const Payload& payload) {
  const auto& v = required(command, key, payload);
  if (!v.is_boolean()) args_detail::mismatch(command, key, v, "a boolean");
  return v.get<bool>();
}

double read_number_arg(std::string_view command, std::string_view key, const Payload& payload) {
  const auto& v = required(command, key, payload);
  if (!v.is_number()) args_detail::mismatch(command, key, v, "f64");
  return v.get<double>();
}

std::vector<std::string> read_string_list_arg(std::string_view command, std::string_view key,
                                              const Payload& payload) {
  const nlohmann::json* v = &required(command, key, payload);
  if (!v->is_array()) args_detail::mismatch(command, key, *v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& element : *v) {
    // One wrong element rejects the whole list, and the message describes that element without its
    // position: ["a", 5] fails with "invalid type: integer `5`, expected a string". An empty array
    // gives an empty list.
    if (!element.is_string()) args_detail::mismatch(command, key, element, "a string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace velto
