/*
 * Turns command outcomes into text. Values go through one dump wrapper that converts the JSON
 * library's exceptions to JsonError; failures are rethrown to read their message and at most one
 * nested cause.
 */
#include "src/lib/results.hpp"

namespace velto {

namespace {

std::string message_of(const std::exception& e) { return e.what(); }

// The first cause of `e`, if it carries one.
std::optional<std::string> first_cause(const std::exception& e) {
  // std::throw_with_nested throws a type that also derives from std::nested_exception, which this
  // cross-cast finds. One created while no exception was being handled holds a null pointer, which
  // must not be rethrown.
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested == nullptr || nested->nested_ptr() == nullptr) return std::nullopt;
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& cause) {
    return message_of(cause);
  } catch (...) {
    return std::string("unknown error");
  }
}

template <typename Json>
std::string dump(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(std::string("JSON error: ") + e.what());
  }
}

}  // namespace

std::string util_error_text(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string message = message_of(e);
    auto cause = first_cause(e);
    // An empty cause is found in every message, so "Unknown room" with cause "" gets no trailing
    // ": ".
    if (!cause || message.find(*cause) != std::string::npos) return message;
    return message + ": " + *cause;
  } catch (...) {
    return "unknown error";
  }
}

std::string result_json(const nlohmann::json& value) { return dump(value); }
std::string result_json(const nlohmann::ordered_json& value) { return dump(value); }

std::string result_json_optional_string(const std::optional<std::string>& value) {
  return value ? dump(nlohmann::json(*value)) : "null";
}

std::string result_json_string_list(const std::vector<std::string>& value) { return dump(nlohmann::json(value)); }

}  // namespace velto
