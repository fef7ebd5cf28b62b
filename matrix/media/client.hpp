#pragma once
// Media of the homeserver: downloads and thumbnails through the authenticated media endpoints
// (/_matrix/client/v1/media/...; the legacy /_matrix/media/v3/... only for servers that do not
// offer those), a cache of what the server sent (ciphertext for encrypted attachments, so nothing
// decrypted is ever written to disk), and the verification and decryption of encrypted files.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "matrix/core/http.hpp"
#include "matrix/media/attachment.hpp"
#include "matrix/media/source.hpp"

namespace matrix {
class Client;
}

namespace matrix::media {

// A server-made thumbnail of a plain source.
struct Thumbnail {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string method = "scale";  // "scale" or "crop"
  bool animated = false;
};

// The format asked for: a thumbnail, or none for the whole file.
using MediaFormat = std::optional<Thumbnail>;

class ChunkReader;

// The content of one media request: plaintext in memory, or a file of the media cache that is read
// on demand (and, for an encrypted attachment, verified against its hash and decrypted while read).
class MediaContent {
 public:
  static MediaContent from_bytes(Bytes plaintext);
  // `file` must stay a verified copy of the attachment: MediaClient hands these out only after
  // checking the file's hash.
  static MediaContent from_cache_file(std::filesystem::path path, std::uint64_t size,
                                      std::optional<EncryptedFile> file);

  std::uint64_t size() const noexcept { return size_; }
  bool in_memory() const noexcept { return !path_; }
  const std::optional<std::filesystem::path>& cache_file() const noexcept { return path_; }
  // The cache file holds ciphertext: its bytes must go through read_chunks, never straight out.
  bool encrypted_on_disk() const noexcept { return path_ && file_; }

  // Up to the first `n` bytes of the content.
  Bytes head(std::size_t n) const;
  // The whole content.
  Bytes read_all() const;
  // Hands the content to `sink` in consecutive chunks of at most `chunk` bytes (a multiple of 16).
  // For an encrypted attachment the whole ciphertext is hashed and checked first, so `sink` never
  // receives a byte of a file that does not match. Throws matrix::Error on a read failure or a
  // hash mismatch.
  void read_chunks(const std::function<void(ByteView)>& sink, std::size_t chunk = 1 << 20) const;
  // Opens the content to be pulled in chunks of at most `chunk` bytes (a multiple of 16). For an
  // encrypted attachment the whole ciphertext is hashed and checked here, on the file the reader
  // keeps open, so no chunk of a file that does not match can ever be read. Blocks on file I/O.
  // Throws matrix::Error on a read failure or a hash mismatch.
  ChunkReader open_chunks(std::size_t chunk = 1 << 20) const;

 private:
  std::shared_ptr<const Bytes> bytes_;
  std::optional<std::filesystem::path> path_;
  std::optional<EncryptedFile> file_;
  std::uint64_t size_ = 0;
};

// Pulls a media content chunk by chunk; an encrypted attachment is decrypted chunk by chunk, so at
// most one chunk of plaintext is held at a time.
class ChunkReader {
 public:
  ChunkReader(ChunkReader&&) noexcept;
  ChunkReader& operator=(ChunkReader&&) noexcept;
  ~ChunkReader();
  // The next chunk, or std::nullopt at the end. Throws matrix::Error on a read failure.
  std::optional<Bytes> next();

 private:
  friend class MediaContent;
  struct State;
  explicit ChunkReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct MediaClientConfig {
  core::Url homeserver;
  // The current access token (it may change when tokens are refreshed). Never logged.
  std::function<std::string()> access_token;
  // Folder of the media cache inside the account's store directory; empty: no cache on disk.
  std::filesystem::path cache_dir;
  // The largest download accepted.
  std::uint64_t max_download = 256ull * 1024 * 1024;
};

class MediaClient {
 public:
  MediaClient(std::shared_ptr<core::HttpClient> http, MediaClientConfig config);
  // Requests go through the signed-in client (its access token, renewed when it expires). Install
  // it as the client's extension so it lives no longer than the client:
  //   client->set_extension(std::make_shared<MediaClient>(*client, store_dir / "media"));
  MediaClient(Client& client, std::filesystem::path cache_dir);

  // The content of `source` in `format`: from the cache when it holds it and `use_cache` is set,
  // otherwise from the server (then cached when `use_cache` is set). An encrypted source is
  // verified and decrypted and cannot be thumbnailed (matrix::Error invalid). Server refusals,
  // network failures and hash mismatches throw matrix::Error.
  boost::asio::awaitable<MediaContent> get_media_content(const MediaSource& source, const MediaFormat& format,
                                                         bool use_cache);

  // Removes every cached file (the account's store directory goes at sign-out anyway).
  void clear_cache();

  // The folder of the media cache (empty: no cache on disk).
  const std::filesystem::path& cache_dir() const noexcept { return config_.cache_dir; }

  // True once the server has shown it lacks the authenticated endpoints.
  bool uses_legacy_endpoints() const noexcept { return legacy_.load(); }

 private:
  boost::asio::awaitable<Bytes> download(const ContentUri& uri, const MediaFormat& format);
  std::filesystem::path cache_path(const MediaSource& source, const MediaFormat& format) const;

  std::shared_ptr<core::HttpClient> http_;
  Client* client_ = nullptr;
  MediaClientConfig config_;
  std::atomic<bool> legacy_{false};
};

// The media client installed on `client`, or null.
std::shared_ptr<MediaClient> media_client(const Client& client);

}  // namespace matrix::media
