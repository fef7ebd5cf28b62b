#pragma once
// Requests to the media endpoints besides downloads: the authenticated path
// (/_matrix/client/v1/media/…) first, the legacy one (/_matrix/media/v3/…) when the server does not
// recognise it.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "matrix/core/api.hpp"

namespace matrix {
class Client;
}

namespace matrix::media {

// GET <media prefix>/<endpoint> with the query; the answer whatever its status. Throws
// matrix::Error for a request that gets no answer.
boost::asio::awaitable<core::HttpResponse> get_media_endpoint(std::shared_ptr<Client> client, std::string endpoint,
                                                              core::Query query);

// GET …/preview_url?url=<url> (no "ts": the server's current preview). The JSON body of the
// answer, or null when there is none or it is not JSON. Throws the server's refusal as
// matrix::Error, or a network failure.
boost::asio::awaitable<nlohmann::json> fetch_url_preview(std::shared_ptr<Client> client, std::string url);

}  // namespace matrix::media
