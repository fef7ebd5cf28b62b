/*
 * Takes a file from the user's disk or memory to a content URI on the server. stage_upload writes
 * a private copy, encrypted if asked, and returns a StagedUpload, which can be saved as JSON and
 * read back. upload_staged streams that copy to the server, and uploaded_source joins the URI it
 * returns with the decryption record. The staged file has to exist until the upload is answered;
 * discard_staged_upload then removes it. The size limit is fetched and checked by separate
 * functions, which stage_upload does not call.
 */
#include "matrix/media/upload.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "matrix/client.hpp"
#include "matrix/core/api.hpp"
#include "matrix/core/error.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/media/client.hpp"
#include "matrix/media/requests.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::media {
namespace {

constexpr std::string_view kTarget = "matrix::media";
// Chunks before the last are full, so the offset given to aes_ctr_at falls on a 16-byte block
// border: 1,048,576 bytes are 65,536 whole blocks.
constexpr std::size_t kChunk = 1 << 20;  // a multiple of the AES block size

// "couldn't read <path>" with the operating system's error as its cause.
[[noreturn]] void throw_read_error(const std::filesystem::path& path, std::error_code ec) {
  // throw_with_nested takes the exception being handled as the cause, so the system error has to
  // be thrown and caught first.
  try {
    throw std::system_error(ec);
  } catch (...) {
    std::throw_with_nested(Error(Error::Kind::state, "couldn't read " + path.string()));
  }
}

// Twelve random bytes become 16 base64 characters without padding. The URL-safe alphabet has no
// slash, so the result is a single file name.
std::string random_name(crypto::RandomSource& random) {
  std::array<std::uint8_t, 12> nonce{};
  random.fill(nonce);
  return "upload-" + crypto::base64url_encode(nonce);
}

// The server's upload limit, once known, kept with the client.
struct UploadLimitCache {
  // Guards both fields below; it is not held while the server is being asked.
  std::mutex mutex;
  // Tells "asked, and the server names no limit" from "not asked yet", which an empty limit alone
  // could not.
  bool known = false;
  std::optional<std::uint64_t> limit;
};

}  // namespace

std::optional<std::uint64_t> upload_size_limit(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("m.upload.size");
  // The integer test turns away 1.5 and "50M". Zero passes and is a real limit, under which just
  // an empty file fits.
  if (it == config.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

void check_upload_size(std::string_view name, std::uint64_t size, std::optional<std::uint64_t> limit) {
  // A size equal to the limit is accepted, and without a known limit nothing is refused here.
  if (limit && size > *limit)
    throw Error(Error::Kind::invalid, fmt::format("{} is too large to send: it has {} bytes and the server accepts at most {}",
                                                  name, size, *limit));
}

std::uint64_t upload_source_size(const UploadSource& source) {
  // A path wins over bytes when both are set; a source with neither counts as empty.
  if (!source.path) return source.bytes ? source.bytes->size() : 0;
  std::error_code ec;
  // What file_size does for a directory is left to the implementation, so directories are reported
  // explicitly. If the path cannot be examined, is_directory gives false and file_size reports the
  // reason.
  if (std::filesystem::is_directory(*source.path, ec)) throw_read_error(*source.path, std::make_error_code(std::errc::is_a_directory));
  auto size = std::filesystem::file_size(*source.path, ec);
  if (ec) throw_read_error(*source.path, ec);
  return size;
}

nlohmann::json StagedUpload::to_json() const {
  nlohmann::json j{{"file", file.string()}, {"size", size}, {"content_type", content_type}, {"filename", filename}};
  // The key is left out for a plain upload, and from_json takes its absence to mean plain.
  if (encrypted) j["encrypted"] = encrypted_file_to_json(*encrypted);
  return j;
}

StagedUpload StagedUpload::from_json(const nlohmann::json& value) {
  // A missing key and a value of the wrong type both throw a json exception, so a damaged record
  // surfaces as one kind of error.
  try {
    StagedUpload s;
    s.file = value.at("file").get<std::string>();
    s.size = value.at("size").get<std::uint64_t>();
    s.content_type = value.at("content_type").get<std::string>();
    s.filename = value.at("filename").get<std::string>();
    if (auto it = value.find("encrypted"); it != value.end()) s.encrypted = encrypted_file_from_json(*it);
    return s;
  } catch (const nlohmann::json::exception& e) {
    throw Error(Error::Kind::protocol, std::string("invalid staged upload: ") + e.what());
  }
}

// The source is opened before the staged file is created, so a source that cannot be opened leaves
// no file in dir. For an encrypted upload the given content_type is dropped; a caller that needs
// the real type must keep it.
StagedUpload stage_upload(const UploadSource& source, std::string filename, std::string content_type, bool encrypt,
                          const std::filesystem::path& dir, crypto::RandomSource& random) {
  // Failures to create or restrict the folder are not raised here; a folder that cannot be used
  // shows up when the staged file is opened.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);

  StagedUpload staged;
  staged.file = dir / random_name(random);
  staged.filename = std::move(filename);
  staged.content_type = encrypt ? "application/octet-stream" : std::move(content_type);

  std::ifstream in;
  if (source.path) {
    in.open(*source.path, std::ios::binary);
    // Opening a stream need not set errno, so "no such file" stands in when it is zero.
    if (!in) throw_read_error(*source.path, std::error_code(errno ? errno : ENOENT, std::generic_category()));
  }

  // Set together or not at all: write_chunk tests keys alone before it uses hash.
  std::optional<AttachmentKeys> keys;
  std::optional<Sha256Stream> hash;
  if (encrypt) {
    keys.emplace();
    random.fill(keys->key);
    // The low half of the counter block stays zero so the counter never runs into the nonce.
    random.fill(std::span(keys->iv).first(8));
    hash.emplace();
  }

  // Removes the partial copy before throwing, so a failed write leaves no file. It does not
  // return.
  auto fail_write = [&]() {
    std::filesystem::remove(staged.file, ec);
    throw Error(Error::Kind::state, "couldn't stage the upload of " + staged.filename);
  };
  std::ofstream out(staged.file, std::ios::binary | std::ios::trunc);
  if (!out) fail_write();
  // Narrowed to the owner while the file is still empty, before content goes into it.
  std::filesystem::permissions(staged.file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);

  Bytes buffer;
  std::uint64_t offset = 0;
  // Encrypts in place, so the span must be writable. The hash is taken after encryption because it
  // covers the ciphertext, and offset moves on last because the cipher needs the position where
  // this chunk starts. A file of 2,109,497 bytes is handled at offsets 0, 1,048,576 and 2,097,152,
  // the last chunk holding 12,345 bytes.
  auto write_chunk = [&](std::span<std::uint8_t> chunk) {
    if (keys) {
      aes_ctr_at(*keys, offset, chunk);
      hash->update(chunk);
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    if (!out) fail_write();
    offset += chunk.size();
  };
  if (source.path) {
    buffer.resize(kChunk);
    for (;;) {
      in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
      auto got = static_cast<std::size_t>(in.gcount());
      // Reaching the end of the file sets the fail bit as well, so bad() is the test that singles
      // out a real read error.
      if (in.bad()) {
        out.close();
        std::filesystem::remove(staged.file, ec);
        throw_read_error(*source.path, std::make_error_code(std::errc::io_error));
      }
      // A file that is an exact multiple of the chunk size ends here, on an extra read that yields
      // nothing; others end on their short last chunk.
      if (got == 0) break;
      write_chunk(std::span(buffer.data(), got));
      if (got < buffer.size()) break;
    }
  } else if (source.bytes) {
    for (std::size_t at = 0; at < source.bytes->size(); at += kChunk) {
      auto n = std::min(kChunk, source.bytes->size() - at);
      // The shared bytes are const and write_chunk changes what it is given, so it works on a
      // copy.
      buffer.assign(source.bytes->begin() + static_cast<std::ptrdiff_t>(at),
                    source.bytes->begin() + static_cast<std::ptrdiff_t>(at + n));
      write_chunk(buffer);
    }
  }
  // After plain staging the buffer still holds the user's own bytes.
  crypto::wipe(buffer);
  // Pushes out what the stream still buffers, so that a full disk is noticed here and not lost in
  // close().
  out.flush();
  if (!out) fail_write();
  out.close();
  // The count of bytes actually copied, which holds even if the source changed since its size was
  // asked.
  staged.size = offset;

  if (keys) {
    // The url stays unset, as the server has not assigned one yet; uploaded_source fills it in.
    EncryptedFile file;
    file.key.k = crypto::base64url_encode(keys->key);
    file.iv = crypto::base64_encode(keys->iv);
    file.hashes["sha256"] = crypto::base64_encode(hash->finish());
    staged.encrypted = std::move(file);
  }
  return staged;
}

void discard_staged_upload(const StagedUpload& staged) {
  std::error_code ec;
  std::filesystem::remove(staged.file, ec);
}

std::filesystem::path upload_staging_dir(const Client& client) {
  // A cache in store/media gives store/uploads.
  if (auto media = media_client(client); media && !media->cache_dir().empty())
    return media->cache_dir().parent_path() / "uploads";
  return std::filesystem::temp_directory_path() / "velto-uploads";
}

boost::asio::awaitable<std::optional<std::uint64_t>> fetch_upload_size_limit(std::shared_ptr<Client> client) {
  auto cache = client->extension_or_make<UploadLimitCache>();
  {
    // The lock ends with this block, before the co_await. Two callers may therefore both ask the
    // server, and each stores its answer.
    std::lock_guard lock(cache->mutex);
    if (cache->known) co_return cache->limit;
  }
  std::optional<std::uint64_t> limit;
  try {
    auto response = co_await get_media_endpoint(client, "config", core::Query{});
    if (!response.ok()) {
      VLOG_WARN(kTarget, "the server did not give its media configuration (HTTP {})", response.status);
      // A failure is not cached, so a later call asks again; an answer without a limit is cached.
      co_return std::nullopt;
    }
    limit = upload_size_limit(core::parse_network_json(response.body));
  } catch (const Error& e) {
    VLOG_WARN(kTarget, "the server's media configuration could not be read: {}", e.what());
    co_return std::nullopt;
  }
  std::lock_guard lock(cache->mutex);
  cache->known = true;
  cache->limit = limit;
  co_return limit;
}

// The coroutine holds staged by reference, so the object must still exist when the coroutine first
// runs.
boost::asio::awaitable<std::string> upload_staged(std::shared_ptr<Client> client, const StagedUpload& staged) {
  core::ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "media", "v3", "upload"};
  request.query = {{"filename", staged.filename}};
  request.raw_body_file = staged.file;
  request.content_type = staged.content_type;
  // Large files take their time: allow a slow link (about 64 KiB/s) on top of the usual limit.
  std::error_code ec;
  auto bytes = std::filesystem::file_size(staged.file, ec);
  // One millisecond per 64 bytes on top of a minute: 64,000,000 bytes get 1,060 seconds. If the
  // size cannot be read, the minute stands alone.
  request.timeout = std::chrono::milliseconds(60'000 + (ec ? 0 : bytes / 64));
  auto answer = co_await client->request(std::move(request));
  auto uri = answer.find("content_uri");
  if (uri == answer.end() || !uri->is_string() || !is_valid_content_uri(uri->get<std::string>()))
    throw Error(Error::Kind::protocol, "the server's answer to the upload has no valid content URI");
  co_return uri->get<std::string>();
}

MediaSource uploaded_source(const StagedUpload& staged, const std::string& content_uri) {
  if (!staged.encrypted) return content_uri;
  // Works on a copy, so staged keeps its record unchanged.
  auto file = *staged.encrypted;
  file.url = content_uri;
  return file;
}

}  // namespace matrix::media
