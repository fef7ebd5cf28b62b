#include "src/media/scheme_response.hpp"

#include "matrix/crypto/primitives.hpp"
#include "runtime/executor.hpp"

namespace velto {

boost::asio::awaitable<shell::SchemeResponse> to_scheme_response(MediaResponse response) {
  shell::SchemeResponse out;
  out.status = static_cast<int>(response.status);
  for (auto& [name, value] : response.headers) {
    if (name == "Content-Type") {
      out.content_type = std::move(value);
    } else {
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!response.body) co_return out;
  const auto& content = *response.body;
  if (content.cache_file() && !content.encrypted_on_disk()) {
    out.file = *content.cache_file();
  } else if (content.encrypted_on_disk()) {
    // Verified here, before the answer goes out, so a tampered file is answered as today; the
    // plaintext then leaves one chunk at a time and never touches the disk.
    auto reader = std::make_shared<matrix::media::ChunkReader>(
        co_await runtime::blocking([&content] { return content.open_chunks(); }));
    out.stream = [reader]() -> std::optional<std::string> {
      auto chunk = reader->next();
      if (!chunk) return std::nullopt;
      std::string text(chunk->begin(), chunk->end());
      matrix::crypto::wipe(*chunk);
      return text;
    };
    out.stream_length = content.size();
  } else {
    auto bytes = co_await runtime::blocking([&content] { return content.read_all(); });
    out.body.assign(bytes.begin(), bytes.end());
  }
  co_return out;
}

}  // namespace velto
