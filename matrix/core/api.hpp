#pragma once
// Requests to the Matrix client-server API: the path given as segments (each percent-encoded),
// a query, an optional JSON body and an optional access token. call_api turns any answer
// outside 2xx into a matrix::Error carrying the server's errcode and text.
#include "matrix/core/http.hpp"
#include "matrix/core/json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace matrix::core {

struct ApiRequest {
  Method method = Method::get;
  std::vector<std::string> path;  // e.g. {"_matrix", "client", "v3", "profile", user_id}
  Query query;
  std::optional<json> body;
  // A body that is not JSON (an upload); used instead of `body` when set.
  std::optional<std::string> raw_body;
  // Or a body streamed from a file (a large upload); used instead of `body` and `raw_body` when set.
  std::filesystem::path raw_body_file;
  std::string content_type;  // of raw_body or raw_body_file
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint64_t> body_limit;  // of the answer
  // Sent with the client's access token (Client::send); requests before sign-in clear it.
  bool authenticated = true;
  Repeat repeat = Repeat::by_method;
  std::optional<int> max_retries;
};

// Builds the HTTP request below `base`; with `access_token` it carries "Authorization: Bearer".
HttpRequest make_http_request(const Url& base, const ApiRequest& request,
                              const std::optional<std::string>& access_token = std::nullopt);

// The answer's JSON object for a 2xx answer; Error::from_response otherwise; a protocol error for
// a 2xx answer that is not a JSON object. `what` names the request in protocol errors.
json json_from_response(const HttpResponse& response, std::string_view what);

// Sends without an access token and returns the JSON object of a 2xx answer.
boost::asio::awaitable<json> call_api(HttpClient& http, const Url& base, ApiRequest request);

}  // namespace matrix::core
