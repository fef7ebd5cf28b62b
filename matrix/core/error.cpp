#include "matrix/core/error.hpp"

#include <fmt/format.h>

namespace matrix {

Error Error::from_response(unsigned status, std::string_view body,
                           std::optional<std::chrono::milliseconds> retry_after_header) {
  std::string errcode;
  std::string text;
  std::optional<nlohmann::json> parsed;
  std::optional<std::chrono::milliseconds> retry_after = retry_after_header;
  bool soft_logout = false;

  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_object()) {
    if (auto it = json.find("errcode"); it != json.end() && it->is_string()) errcode = it->get<std::string>();
    if (auto it = json.find("error"); it != json.end() && it->is_string()) text = it->get<std::string>();
    if (auto it = json.find("retry_after_ms"); it != json.end() && it->is_number_integer()) {
      auto ms = it->get<std::int64_t>();
      if (ms >= 0) retry_after = std::chrono::milliseconds(ms);
    }
    if (auto it = json.find("soft_logout"); it != json.end() && it->is_boolean()) soft_logout = it->get<bool>();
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

}  // namespace matrix
