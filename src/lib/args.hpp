#pragma once
// Reading a command's arguments from its JSON payload. Every reader takes the command name, the
// camelCase key and the payload, and throws ArgError with the invalid-arguments text on failure:
//   "invalid args `<key>` for command `<command>`: <reason>"
// A payload that is not a JSON object lacks every key; JSON null counts as a missing key.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto {

// A call's arguments: a JSON value, or raw bytes (which no command accepts).
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// An argument that is missing or of the wrong kind; what() is the whole text the page sees.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace args_detail {
// The value under `key`, or nullptr when the payload is no object or lacks the key. With
// `null_is_absent`, JSON null also gives nullptr (optional arguments); a required argument keeps
// it and fails on its type. Throws the bytes-payload error for a byte payload.
const nlohmann::json* lookup(std::string_view command, std::string_view key, const Payload& payload,
                             bool null_is_absent = true);
[[noreturn]] void missing(std::string_view command, std::string_view key);
[[noreturn]] void mismatch(std::string_view command, std::string_view key, const nlohmann::json& found,
                           std::string_view expected);
[[noreturn]] void out_of_range(std::string_view command, std::string_view key, const nlohmann::json& found,
                               std::string_view expected);
std::string wrap(std::string_view command, std::string_view key, std::string_view reason);
}  // namespace args_detail

// Description of a JSON value in a type-mismatch message, e.g. `string "abc"`, `integer `5``.
std::string describe_json(const nlohmann::json& value);

std::string read_string_arg(std::string_view command, std::string_view key, const Payload& payload);
bool read_bool_arg(std::string_view command, std::string_view key, const Payload& payload);
double read_number_arg(std::string_view command, std::string_view key, const Payload& payload);
std::vector<std::string> read_string_list_arg(std::string_view command, std::string_view key, const Payload& payload);

std::optional<std::string> read_optional_string_arg(std::string_view command, std::string_view key,
                                                    const Payload& payload);
std::optional<bool> read_optional_bool_arg(std::string_view command, std::string_view key, const Payload& payload);
std::optional<double> read_optional_number_arg(std::string_view command, std::string_view key,
                                               const Payload& payload);

// A whole JSON number that fits in T, e.g. read_integer_arg<std::uint32_t>(...).
template <typename T>
std::optional<T> read_optional_integer_arg(std::string_view command, std::string_view key, const Payload& payload) {
  const nlohmann::json* v = args_detail::lookup(command, key, payload);
  if (v == nullptr) return std::nullopt;
  constexpr std::string_view expected = std::is_signed_v<T> ? (sizeof(T) == 8 ? "i64" : sizeof(T) == 4 ? "i32" : "i16")
                                                            : (sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : "u16");
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) args_detail::out_of_range(command, key, *v, expected);
    return static_cast<T>(n);
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      args_detail::out_of_range(command, key, *v, expected);
    return static_cast<T>(n);
  }
  args_detail::mismatch(command, key, *v, expected);
}

template <typename T>
T read_integer_arg(std::string_view command, std::string_view key, const Payload& payload) {
  const nlohmann::json* v = args_detail::lookup(command, key, payload, false);
  if (v == nullptr) args_detail::missing(command, key);
  if (v->is_null()) args_detail::mismatch(command, key, *v, std::is_signed_v<T> ? "an integer" : "an unsigned integer");
  return *read_optional_integer_arg<T>(command, key, payload);
}

// A record: the JSON object under `key` converted by `convert` (which may throw ArgError or any
// std::exception; the latter's what() becomes the reason). Optional form returns nullopt for
// missing / null.
template <typename Convert>
auto read_optional_record_arg(std::string_view command, std::string_view key, const Payload& payload,
                              Convert convert) -> std::optional<decltype(convert(std::declval<const nlohmann::json&>()))> {
  const nlohmann::json* v = args_detail::lookup(command, key, payload);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) args_detail::mismatch(command, key, *v, "a record");
  try {
    return convert(*v);
  } catch (const ArgError&) {
    throw;
  } catch (const std::exception& e) {
    throw ArgError(args_detail::wrap(command, key, e.what()));
  }
}

template <typename Convert>
auto read_record_arg(std::string_view command, std::string_view key, const Payload& payload, Convert convert) {
  const nlohmann::json* raw = args_detail::lookup(command, key, payload, false);
  if (raw != nullptr && raw->is_null()) args_detail::mismatch(command, key, *raw, "a record");
  auto v = read_optional_record_arg(command, key, payload, convert);
  if (!v) args_detail::missing(command, key);
  return std::move(*v);
}

}  // namespace velto
