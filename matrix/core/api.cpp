/*
 * Translates between API calls and plain HTTP. make_http_request turns path segments, query and
 * body into an HttpRequest, and json_from_response turns the answer into a JSON object or an
 * Error. call_api joins the two around one send.
 */
#include "matrix/core/api.hpp"

#include <fmt/format.h>

namespace matrix::core {

HttpRequest make_http_request(const Url& base, const ApiRequest& request,
                              const std::optional<std::string>& access_token) {
  HttpRequest http;
  http.method = request.method;
  http.url = base;
  http.target = build_target(base, request.path, request.query);
  http.timeout = request.timeout;
  http.repeat = request.repeat;
  http.max_retries = request.max_retries;
  http.headers.emplace_back("Accept", "application/json");
  // Only the argument decides this; request.authenticated is not looked at here.
  if (access_token) http.headers.emplace_back("Authorization", "Bearer " + *access_token);
  http.body_limit = request.body_limit;
  // The first body that is set wins: file, then raw bytes, then JSON.
  if (!request.raw_body_file.empty()) {
    http.body_file = request.raw_body_file;
    http.content_type = request.content_type;
  } else if (request.raw_body) {
    http.body = *request.raw_body;
    http.content_type = request.content_type;
  } else if (request.body) {
    http.body = request.body->dump();
    http.content_type = "application/json";
  }
  return http;
}

json json_from_response(const HttpResponse& response, std::string_view what) {
  if (!response.ok()) {
    std::optional<std::chrono::milliseconds> retry_after;
    if (auto header = response.header("Retry-After")) retry_after = parse_retry_after_header(*header);
    throw Error::from_response(response.status, response.body, retry_after);
  }
  return parse_json_object(response.body, fmt::format("the answer to {}", what));
}

// Takes the request by value so that the coroutine owns it while suspended; http and base must
// outlive the call.
boost::asio::awaitable<json> call_api(HttpClient& http, const Url& base, ApiRequest request) {
  std::string what(boost::beast::http::to_string(request.method));
  what += ' ';
  for (const auto& segment : request.path) what += "/" + segment;
  auto response = co_await http.send(make_http_request(base, request));
  co_return json_from_response(response, what);
}

}  // namespace matrix::core
