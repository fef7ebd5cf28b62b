#pragma once
// Loading media by key (for the "media" scheme and for saving a file), and the answer the scheme
// gives the webview for one request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "matrix/media/client.hpp"

namespace velto {

// The content of a key (the thumbnail or the whole file, decrypted) with its sniffed MIME type.
// Large files stay in the media cache and are read from there when the content is consumed.
struct LoadedMedia {
  matrix::media::MediaContent content;
  std::string mime;

  std::vector<std::uint8_t> bytes() const { return content.read_all(); }
};

// Thrown for a key the registry does not hold.
class UnknownMedia : public std::runtime_error {
 public:
  UnknownMedia() : std::runtime_error("unknown media") {}
};

// Looks the key up, then fetches (cache enabled) a thumbnail of `size` clamped to 32..1600 for a
// plain source, or the whole file without a size or for an encrypted source; a failed thumbnail
// falls back to the whole file. Throws UnknownMedia, or the library's error of the failed fetch.
boost::asio::awaitable<LoadedMedia> load_media(matrix::media::MediaClient& client, std::string_view key,
                                               std::optional<std::uint32_t> size);

struct MediaResponse {
  unsigned status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<matrix::media::MediaContent> body;  // none: an empty body
};

// The answer to one "media" request URL. `client` is the signed-in user's media client, null
// while nobody is signed in. Every failure is a 404 with no headers and an empty body.
boost::asio::awaitable<MediaResponse> answer_media_request(std::shared_ptr<matrix::media::MediaClient> client,
                                                           std::string url);

}  // namespace velto
