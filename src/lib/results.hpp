#pragma once
// How a command's outcome becomes the answer the page receives: results as JSON text, failures as
// one plain text made by util_error_text.
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto {

// A result that could not be serialised; what() is "JSON error: " and the writer's message.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a failed command: the error's own message, then ": " and the message of its first
// cause (the exception nested in it by std::throw_with_nested) unless that text already occurs in
// the message. Deeper causes are dropped. Non-standard exceptions give "unknown error".
std::string util_error_text(std::exception_ptr error);

// JSON text of any value; throws JsonError (e.g. for text that is not valid UTF-8).
std::string result_json(const nlohmann::json& value);
std::string result_json(const nlohmann::ordered_json& value);
// null for a command without a result.
inline std::string result_json_null() { return "null"; }
// null or a JSON string.
std::string result_json_optional_string(const std::optional<std::string>& value);
// A JSON array of strings, in order.
std::string result_json_string_list(const std::vector<std::string>& value);

}  // namespace velto
