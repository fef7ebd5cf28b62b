/*
 * Sends GET requests to the media endpoints and falls back to the legacy path when the server does
 * not know the newer one. fetch_url_preview builds its query, goes through get_media_endpoint and
 * turns the answer into JSON.
 */
#include "matrix/media/requests.hpp"

#include "matrix/client.hpp"
#include "matrix/core/json.hpp"

namespace matrix::media {
namespace {

// The status alone is not enough: a 404 with another errcode may mean missing media, and that
// answer must reach the caller without a second request.
bool is_unrecognized(const core::HttpResponse& response) {
  if (response.status != 404 && response.status != 405) return false;
  auto body = core::parse_network_json(response.body);
  return body.is_object() && body.value("errcode", "") == "M_UNRECOGNIZED";
}

}  // namespace

boost::asio::awaitable<core::HttpResponse> get_media_endpoint(std::shared_ptr<Client> client, std::string endpoint,
                                                              core::Query query) {
  core::ApiRequest request;
  request.path = {"_matrix", "client", "v1", "media", endpoint};
  request.query = query;
  // Sent as a copy, because the fallback reuses the request with its query and changes nothing but
  // the path.
  auto response = co_await client->send(request);
  if (!is_unrecognized(response)) co_return response;
  request.path = {"_matrix", "media", "v3", endpoint};
  co_return co_await client->send(std::move(request));
}

boost::asio::awaitable<nlohmann::json> fetch_url_preview(std::shared_ptr<Client> client, std::string url) {
  core::Query query;
  query.emplace_back("url", std::move(url));
  auto response = co_await get_media_endpoint(std::move(client), "preview_url", std::move(query));
  if (!response.ok()) throw Error::from_response(response.status, response.body);
  if (response.body.empty()) co_return nullptr;
  auto body = core::parse_network_json(response.body);
  co_return body.is_discarded() ? nlohmann::json(nullptr) : body;
}

}  // namespace matrix::media
