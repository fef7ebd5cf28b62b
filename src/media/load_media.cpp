/*
 * Turns a media key, or a whole "media" request URL, into content with a MIME type. A request is
 * parsed first, its key is resolved through the process-wide registry, the content is fetched with
 * one possible fallback, and its leading bytes decide the type. Ordinary failures while loading
 * end as the default 404 response, while a cancellation passes through as an exception.
 */
#include "src/media/load_media.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "src/media/media_key.hpp"
#include "src/media/media_request.hpp"

namespace velto {
namespace {

bool is_cancellation(const std::exception& e) {
  const auto* error = dynamic_cast<const boost::system::system_error*>(&e);
  return error && error->code() == boost::asio::error::operation_aborted;
}

}  // namespace

boost::asio::awaitable<LoadedMedia> load_media(matrix::media::MediaClient& client, std::string_view key,
                                               std::optional<std::uint32_t> size) {
  auto source = media_registry().find(key);
  if (!source) throw UnknownMedia();

  matrix::media::MediaFormat format;
  // An encrypted source skips this, because a server that holds only ciphertext cannot scale it.
  if (size && !matrix::media::is_encrypted(*source)) {
    auto edge = clamp_thumbnail_size(*size);
    format = matrix::media::Thumbnail{edge, edge, "scale", false};
  }

  std::optional<matrix::media::MediaContent> content;
  if (format) {
    try {
      content = co_await client.get_media_content(*source, format, true);
    } catch (const std::exception& e) {
      // Without the rethrow, a cancelled thumbnail would go on to start a whole-file fetch.
      if (is_cancellation(e)) throw;
      // No thumbnail: serve the whole file instead.
    }
  }
  // Placed after the handler, since co_await is not allowed inside a catch block.
  if (!content) content = co_await client.get_media_content(*source, std::nullopt, true);

  // 16 bytes cover the longest signature test, which needs the first 12.
  auto head = content->head(16);
  auto mime = sniff_media_type(head);
  co_return LoadedMedia{std::move(*content), std::move(mime)};
}

boost::asio::awaitable<MediaResponse> answer_media_request(std::shared_ptr<matrix::media::MediaClient> client,
                                                           std::string url) {
  auto request = parse_media_request(url);
  if (!client) co_return MediaResponse{};
  std::optional<LoadedMedia> loaded;
  try {
    loaded = co_await load_media(*client, request.key, request.size);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
  }
  if (!loaded) co_return MediaResponse{};  // not logged: the page shows its fallback
  MediaResponse response;
  response.status = 200;
  response.headers = media_response_headers(media_content_type(loaded->mime, request.mime));
  response.body = std::move(loaded->content);
  co_return response;
}

}  // namespace velto
