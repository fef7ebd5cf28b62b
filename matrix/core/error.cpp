/*
 * Builds the Error for an answer outside 2xx and reads the wait a server asks for. from_response
 * accepts any body, since a proxy may answer with HTML: fields that are absent or of the wrong
 * type keep their defaults. Both wait parsers clamp to retry_after_ceiling before converting.
 */
#include "matrix/core/error.hpp"

#include "matrix/core/json.hpp"

#include <fmt/format.h>

#include <charconv>

namespace matrix {

Error Error::from_response(unsigned status, std::string_view body,
                           std::optional<std::chrono::milliseconds> retry_after_header) {
  std::string errcode;
  std::string text;
  std::optional<nlohmann::json> parsed;
  std::optional<std::chrono::milliseconds> retry_after = retry_after_header;
  bool soft_logout = false;

  auto json = core::parse_network_json(body);
  if (json.is_object()) {
    // The type is checked first because get() throws on a mismatch; an errcode of 42 is ignored.
    if (auto it = json.find("errcode"); it != json.end() && it->is_string()) errcode = it->get<std::string>();
    if (auto it = json.find("error"); it != json.end() && it->is_string()) text = it->get<std::string>();
    if (auto it = json.find("retry_after_ms"); it != json.end()) {
      // A usable body value overrides the header; an unusable one leaves it in place.
      if (auto ms = parse_retry_after_ms(*it)) retry_after = ms;
    }
    if (auto it = json.find("soft_logout"); it != json.end() && it->is_boolean()) soft_logout = it->get<bool>();
    // Moved only after the fields have been read, as this empties json.
    parsed = std::move(json);
  }

  std::string message;
  if (!text.empty()) {
    message = text;
  } else if (!errcode.empty()) {
    message = fmt::format("the server refused the request ({})", errcode);
  } else {
    message = fmt::format("the server answered with HTTP status {}", status);
  }

  Error e(Kind::server, std::move(message));
  e.status_ = status;
  e.errcode_ = std::move(errcode);
  e.server_text_ = std::move(text);
  e.body_ = std::move(parsed);
  e.retry_after_ = retry_after;
  e.soft_logout_ = soft_logout;
  return e;
}

std::optional<std::chrono::milliseconds> parse_retry_after_header(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;  // a date or a negative number: not honoured
  constexpr auto ceiling_s = std::chrono::duration_cast<std::chrono::seconds>(retry_after_ceiling).count();
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Compared in seconds, before any conversion: 86401 gives the ceiling of 86400 s, and so does a
  // number too long for 64 bits.
  if (ec == std::errc::result_out_of_range || seconds > static_cast<std::uint64_t>(ceiling_s))
    return retry_after_ceiling;
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::optional<std::chrono::milliseconds> parse_retry_after_ms(const nlohmann::json& value) {
  std::uint64_t ms = 0;
  // Must be tested before is_number_integer, which is also true for unsigned values:
  // 18446744073709551615 read as int64 would turn negative and be refused instead of clamped.
  if (value.is_number_unsigned()) {
    ms = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    auto signed_ms = value.get<std::int64_t>();
    if (signed_ms < 0) return std::nullopt;
    ms = static_cast<std::uint64_t>(signed_ms);
  } else {
    return std::nullopt;
  }
  if (ms > static_cast<std::uint64_t>(retry_after_ceiling.count())) return retry_after_ceiling;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace matrix
