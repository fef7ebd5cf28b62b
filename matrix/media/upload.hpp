#pragma once
// Uploads of the files a user sends. The size is checked against the server's limit before a byte
// is read; the file is then staged for upload in one pass, chunk by chunk (encrypted with a fresh
// key, and the ciphertext hashed, for an encrypted room), and the upload is streamed from the
// staged copy. However large the file, only one chunk of it is in memory at a time. The staged
// copy stays in place until the message that needs it has gone out, so a send that is retried
// later uploads the same bytes under the same key.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/crypto/random.hpp"
#include "matrix/media/attachment.hpp"
#include "matrix/media/source.hpp"

namespace matrix {
class Client;
}

namespace matrix::media {

// The largest upload the server accepts, from its media configuration ("m.upload.size"); none
// when it names no limit, or not as a whole number of bytes.
std::optional<std::uint64_t> upload_size_limit(const nlohmann::json& config);

// Throws matrix::Error (invalid) "<name> is too large to send: it has N bytes and the server
// accepts at most M" when `size` is above `limit`.
void check_upload_size(std::string_view name, std::uint64_t size, std::optional<std::uint64_t> limit);

// What the user sends: a file on disk, or bytes already in memory (pasted or recorded on the page).
struct UploadSource {
  std::optional<std::filesystem::path> path;
  std::shared_ptr<const Bytes> bytes;  // used when there is no path
};

// The size of the source without reading it. Throws matrix::Error (state) "couldn't read <path>"
// with the operating system's error as its cause.
std::uint64_t upload_source_size(const UploadSource& source);

// A file ready to be uploaded.
struct StagedUpload {
  std::filesystem::path file;   // the bytes the server receives (ciphertext for an encrypted room)
  std::uint64_t size = 0;       // of the content as the user sent it
  std::string content_type;     // of the upload: the file's own type, or application/octet-stream for ciphertext
  std::string filename;
  std::optional<EncryptedFile> encrypted;  // how to decrypt it; its url is the upload's content URI

  nlohmann::json to_json() const;
  static StagedUpload from_json(const nlohmann::json& value);  // throws matrix::Error (protocol)
};

// Copies the source into a new file in `dir` (created owner-only), chunk by chunk, encrypting it
// under a fresh key when `encrypt` is set. Blocking; run it on the blocking pool. Throws
// matrix::Error (state): "couldn't read <path>" (with the operating system's error as its cause)
// for a source that cannot be read, or a failure to write the staged copy (nothing is left behind).
StagedUpload stage_upload(const UploadSource& source, std::string filename, std::string content_type, bool encrypt,
                          const std::filesystem::path& dir, crypto::RandomSource& random);

// Removes the staged copy (no failure).
void discard_staged_upload(const StagedUpload& staged);

// The folder where the client stages its uploads: beside its media cache in the account's store,
// or below the system's temporary folder for a client without one.
std::filesystem::path upload_staging_dir(const Client& client);

// The server's upload limit (GET /_matrix/client/v1/media/config, or the legacy path on a server
// without it), asked once per client. None when the server names none or cannot say: the upload
// itself is then refused by the server if it is too large.
boost::asio::awaitable<std::optional<std::uint64_t>> fetch_upload_size_limit(std::shared_ptr<Client> client);

// POST /_matrix/media/v3/upload?filename=…, the body streamed from the staged file; the content
// URI the server gives it. Throws matrix::Error: the server's refusal (M_TOO_LARGE, …), a network
// failure, an answer without a valid content URI.
boost::asio::awaitable<std::string> upload_staged(std::shared_ptr<Client> client, const StagedUpload& staged);

// The source an event carries for an uploaded file: the content URI, or the encrypted file
// record with it.
MediaSource uploaded_source(const StagedUpload& staged, const std::string& content_uri);

}  // namespace matrix::media
