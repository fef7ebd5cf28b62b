/*
 * Fetches media by content URI and returns it as content held in memory or read on demand from a
 * cache file. A request tries the cache first, where an encrypted entry must still match its hash;
 * otherwise it downloads, checks the hash and stores the bytes as received. Cached ciphertext is
 * decrypted only when read: the chunk reader hashes the whole file, rewinds the same open stream,
 * then decrypts at a running offset. Without a cache, the download is decrypted at once and kept
 * in memory.
 */
#include "matrix/media/client.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "matrix/client.hpp"
#include "matrix/core/api.hpp"
#include "matrix/core/error.hpp"
#include "matrix/crypto/primitives.hpp"
#include "matrix/crypto/random.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::media {
namespace {

constexpr std::string_view kTarget = "matrix::media";

// Two lowercase digits per byte, high half first, so the byte 0x3f becomes "3f".
std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// Only the file name goes into the message, not the folder it lies in.
Error read_error(const std::filesystem::path& path) {
  return Error(Error::Kind::state, "couldn't read the cached media file " + path.filename().string());
}

// Verifies the hash of an encrypted attachment's ciphertext read from `in`, leaving `in` rewound.
void verify_stream(std::ifstream& in, const AttachmentKeys& keys, const std::filesystem::path& path) {
  Sha256Stream hash;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    // A short last read marks the stream as failed but still delivers bytes, so they are hashed
    // before the loop tests the stream again.
    auto got = in.gcount();
    if (got > 0) hash.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
  }
  // Reaching the end does not set the bad bit; a real read error does, and without this test it
  // would be reported as a hash mismatch.
  if (in.bad()) throw read_error(path);
  if (!crypto::constant_time_equal(hash.finish(), keys.sha256))
    throw Error(Error::Kind::protocol, "the attachment's hash does not match");
  // Reading to the end left the fail bit set, and seekg does nothing on a failed stream, so the
  // flags are cleared first.
  in.clear();
  in.seekg(0);
}

// Writes a temporary file beside the target and renames it into place, so a half-written entry
// never appears under the final name.
void write_file_atomically(const std::filesystem::path& path, ByteView data) {
  std::error_code ec;
  // Errors of these two calls are not examined; a folder that could not be created shows up as a
  // failed write below.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  // The random suffix keeps two simultaneous writes of the same entry from sharing a temporary
  // file.
  std::array<std::uint8_t, 8> nonce{};
  crypto::system_random().fill(nonce);
  auto tmp = path;
  tmp += ".tmp-" + hex(nonce);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Flushing brings errors of buffered data into the stream state before it is tested.
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(tmp, ec);
      throw Error(Error::Kind::state, "couldn't write the media cache");
    }
  }
  // The scope above has closed the stream, so the file is complete before it takes its final name.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw Error(Error::Kind::state, "couldn't write the media cache");
  }
}

// The status alone does not decide: a 404 with M_NOT_FOUND concerns the file, while M_UNRECOGNIZED
// concerns the endpoint.
bool is_unrecognized(const core::HttpResponse& response) {
  if (response.status != 404 && response.status != 405) return false;
  auto body = core::parse_network_json(response.body);
  return body.is_object() && body.value("errcode", "") == "M_UNRECOGNIZED";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MediaContent

MediaContent MediaContent::from_bytes(Bytes plaintext) {
  MediaContent c;
  c.size_ = plaintext.size();
  // Shared and const, so copies of the content and its readers use one buffer, which lives as long
  // as the last of them.
  c.bytes_ = std::make_shared<const Bytes>(std::move(plaintext));
  return c;
}

MediaContent MediaContent::from_cache_file(std::filesystem::path path, std::uint64_t size,
                                           std::optional<EncryptedFile> file) {
  MediaContent c;
  c.path_ = std::move(path);
  c.size_ = size;
  c.file_ = std::move(file);
  return c;
}

Bytes MediaContent::head(std::size_t n) const {
  if (bytes_) return Bytes(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, size_)));
  std::ifstream in(*path_, std::ios::binary);
  if (!in) throw read_error(*path_);
  // Capped by the known size: asking for 4096 bytes of a 100-byte file allocates 100.
  Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size_)));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  // Counter mode decrypts a prefix without the rest of the file, starting at offset 0.
  if (file_) aes_ctr_at(AttachmentKeys::from(*file_), 0, out);
  return out;
}

Bytes MediaContent::read_all() const {
  if (bytes_) return *bytes_;
  Bytes out;
  // Counter mode keeps the length, so the size of the ciphertext is also that of the plaintext.
  out.reserve(static_cast<std::size_t>(size_));
  read_chunks([&](ByteView chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
  return out;
}

void MediaContent::read_chunks(const std::function<void(ByteView)>& sink, std::size_t chunk) const {
  auto reader = open_chunks(chunk);
  while (auto data = reader.next()) {
    sink(*data);
    // The chunk was decrypted from ciphertext on disk, so its plaintext is wiped once the sink
    // returns. A sink must copy what it wants to keep.
    if (encrypted_on_disk()) crypto::wipe(*data);
  }
}

// Either bytes is set or the stream is open. The offset counts the bytes already handed out and,
// for encrypted files, places the next chunk in the key stream.
struct ChunkReader::State {
  std::shared_ptr<const Bytes> bytes;  // content held in memory
  std::ifstream in;                    // or the cache file, kept open from the hash check on
  std::filesystem::path path;
  std::optional<AttachmentKeys> keys;
  std::size_t chunk = 0;
  std::uint64_t offset = 0;
};

ChunkReader::ChunkReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, after State is defined, because unique_ptr needs the complete type to destroy
// it.
ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;
ChunkReader::~ChunkReader() = default;

ChunkReader MediaContent::open_chunks(std::size_t chunk) const {
  // AES works in blocks of 16 bytes, so such chunks all start on a block boundary. With a chunk of
  // 32, offsets 0, 32 and 64 are blocks 0, 2 and 4.
  if (chunk == 0 || chunk % 16 != 0) throw Error(Error::Kind::invalid, "chunk size must be a multiple of 16");
  auto state = std::make_unique<ChunkReader::State>();
  state->chunk = chunk;
  if (bytes_) {
    state->bytes = bytes_;
    return ChunkReader(std::move(state));
  }
  state->path = *path_;
  state->in.open(*path_, std::ios::binary);
  if (!state->in) throw read_error(*path_);
  if (file_) {
    state->keys.emplace(AttachmentKeys::from(*file_));
    // Leaves the stream at its beginning, matching the offset of 0 that decryption starts from.
    verify_stream(state->in, *state->keys, *path_);
  }
  return ChunkReader(std::move(state));
}

std::optional<Bytes> ChunkReader::next() {
  auto& s = *state_;
  if (s.bytes) {
    if (s.offset >= s.bytes->size()) return std::nullopt;
    auto at = static_cast<std::size_t>(s.offset);
    // With 40 bytes and a chunk of 16, successive calls return 16, 16 and 8 bytes, then nullopt.
    auto n = std::min(s.chunk, s.bytes->size() - at);
    s.offset += n;
    return Bytes(s.bytes->begin() + static_cast<std::ptrdiff_t>(at), s.bytes->begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  // A short read in the previous call leaves the stream failed, which is the normal end unless the
  // bad bit is set.
  if (!s.in) {
    if (s.in.bad()) throw read_error(s.path);
    return std::nullopt;
  }
  Bytes buffer(s.chunk);
  s.in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
  auto got = static_cast<std::size_t>(s.in.gcount());
  if (s.in.bad()) throw read_error(s.path);
  // Reached when the file length is an exact multiple of the chunk: the last full read did not yet
  // notice the end.
  if (got == 0) return std::nullopt;
  buffer.resize(got);
  // Uses the offset of this chunk's first byte, so it must run before the offset advances.
  if (s.keys) aes_ctr_at(*s.keys, s.offset, buffer);
  s.offset += got;
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// MediaClient

MediaClient::MediaClient(std::shared_ptr<core::HttpClient> http, MediaClientConfig config)
    : http_(std::move(http)), config_(std::move(config)) {}

// Leaves http_ and the token callback empty; download tests client_ first and then needs neither.
MediaClient::MediaClient(Client& client, std::filesystem::path cache_dir) : client_(&client) {
  config_.homeserver = client.homeserver();
  config_.cache_dir = std::move(cache_dir);
}

std::shared_ptr<MediaClient> media_client(const Client& client) { return client.extension<MediaClient>(); }

// Hashes everything that tells two entries apart into a name of 64 hex digits, so no character of
// the URI reaches the path. The prefix separates encrypted from plain requests for one URI, and a
// thumbnail adds its size, method and animation, as in "96x96" and "scale".
std::filesystem::path MediaClient::cache_path(const MediaSource& source, const MediaFormat& format) const {
  std::string name = is_encrypted(source) ? "enc\n" : "plain\n";
  name += content_uri(source);
  if (format)
    name += "\nthumb\n" + std::to_string(format->width) + "x" + std::to_string(format->height) + "\n" +
            format->method + (format->animated ? "\nanimated" : "");
  return config_.cache_dir / hex(crypto::sha256(crypto::as_bytes(name)));
}

boost::asio::awaitable<Bytes> MediaClient::download(const ContentUri& uri, const MediaFormat& format) {
  auto request_for = [&](bool legacy) {
    core::ApiRequest request;
    request.path = legacy ? std::vector<std::string>{"_matrix", "media", "v3"}
                          : std::vector<std::string>{"_matrix", "client", "v1", "media"};
    request.path.push_back(format ? "thumbnail" : "download");
    request.path.push_back(uri.server_name);
    request.path.push_back(uri.media_id);
    if (format) {
      request.query = {{"width", std::to_string(format->width)},
                       {"height", std::to_string(format->height)},
                       {"method", format->method}};
      // The parameter is sent to the authenticated endpoint only.
      if (!legacy) request.query.emplace_back("animated", format->animated ? "true" : "false");
    }
    request.body_limit = config_.max_download;
    return request;
  };
  // A coroutine lambda reads its captures from the lambda object, which must therefore outlive
  // each await; as a local of this coroutine it does.
  auto send = [&](core::ApiRequest request) -> boost::asio::awaitable<core::HttpResponse> {
    if (client_) co_return co_await client_->send(std::move(request));
    std::optional<std::string> token;
    if (config_.access_token) token = config_.access_token();
    co_return co_await http_->send(core::make_http_request(config_.homeserver, request, token));
  };

  // Decided per request: one answer from a server (or a proxy in front of it) that does not know
  // the authenticated endpoints must not move every later download to the legacy ones.
  core::HttpResponse response = co_await send(request_for(false));
  if (is_unrecognized(response)) {
    VLOG_DEBUG(kTarget, "the server does not know the authenticated media endpoint; asking the legacy one");
    response = co_await send(request_for(true));
  }
  if (!response.ok()) throw Error::from_response(response.status, response.body);
  co_return Bytes(response.body.begin(), response.body.end());
}

boost::asio::awaitable<MediaContent> MediaClient::get_media_content(const MediaSource& source,
                                                                    const MediaFormat& format, bool use_cache) {
  const bool encrypted = is_encrypted(source);
  if (encrypted && format) throw Error(Error::Kind::invalid, "encrypted media has no server thumbnails");
  std::optional<EncryptedFile> file;
  std::optional<AttachmentKeys> keys;
  if (encrypted) {
    file = std::get<EncryptedFile>(source);
    keys.emplace(AttachmentKeys::from(*file));  // a broken record fails before any download
  }
  // Parsed before the cache lookup, so a malformed URI fails without touching disk or network.
  ContentUri uri;
  if (!parse_content_uri(content_uri(source), uri))
    throw Error(Error::Kind::invalid, "not a content URI: " + content_uri(source));

  const bool cache = use_cache && !config_.cache_dir.empty();
  const auto path = cache ? cache_path(source, format) : std::filesystem::path();

  if (cache) {
    auto cached = co_await runtime::blocking([&]() -> std::optional<MediaContent> {
      std::error_code ec;
      auto size = std::filesystem::file_size(path, ec);
      // No readable size, as for a missing file, counts as a cache miss.
      if (ec) return std::nullopt;
      if (keys) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        try {
          verify_stream(in, *keys, path);
        } catch (const Error&) {
          // A damaged cache entry is dropped and fetched again.
          in.close();
          std::filesystem::remove(path, ec);
          return std::nullopt;
        }
      }
      return MediaContent::from_cache_file(path, size, file);
    });
    if (cached) co_return std::move(*cached);
  }

  Bytes data = co_await download(uri, format);
  // The hash covers the ciphertext, so it is compared before anything is stored or decrypted.
  if (keys && !crypto::constant_time_equal(crypto::sha256(data), keys->sha256))
    throw Error(Error::Kind::protocol, "the attachment's hash does not match");

  if (cache) {
    auto size = data.size();
    co_await runtime::blocking([&] { write_file_atomically(path, data); });
    // The data is still as the server sent it; passing the file record along lets the content
    // decrypt it when read.
    co_return MediaContent::from_cache_file(path, size, file);
  }
  if (keys) aes_ctr_at(*keys, 0, data);
  co_return MediaContent::from_bytes(std::move(data));
}

void MediaClient::clear_cache() {
  if (config_.cache_dir.empty()) return;
  std::error_code ec;
  // With the error code passed, a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(config_.cache_dir, ec))
    std::filesystem::remove(entry.path(), ec);
}

}  // namespace matrix::media
