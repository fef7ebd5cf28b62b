/*
 * Checks how a media answer is handed to the shell for each kind of storage: a plain file on disk,
 * ciphertext on disk and bytes in memory. Tests encrypt their own attachments, write them below
 * the temp directory and run the conversion to completion with block_on. The large attachment is
 * also served through the headless shell, and an altered one must fail before a stream exists.
 */
#include "src/media/scheme_response.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "matrix/core/error.hpp"
#include "matrix/crypto/primitives.hpp"
#include "runtime/executor.hpp"
#include "shell/headless/headless.hpp"
#include "src/media/media_request.hpp"

namespace velto {
namespace {

using matrix::Bytes;
using matrix::media::MediaContent;

// Calls the producer until it returns none, which marks the end of the stream.
std::string drain(const std::function<std::optional<std::string>()>& stream) {
  std::string out;
  while (auto chunk = stream()) out += *chunk;
  return out;
}

// The temporary stream is closed at the end of its statement, so the data has been handed to the
// file before the path is returned.
std::filesystem::path write_file(const std::filesystem::path& path, const Bytes& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

// A few megabytes with a tail that is not a whole AES block, so chunks cross counter blocks.
Bytes large_plaintext() {
  // 3 * 1048576 + 1000 = 3146728 bytes; the last 1000 bytes are 62 whole 16-byte blocks and 8
  // bytes more.
  Bytes plain((3u << 20) + 1000);
  // i * 131 alone would repeat every 256 bytes; the shifted term adds one for each 4096-byte page,
  // so neighbouring pages differ.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return plain;
}

// A default MediaResponse already carries status 404, so this is the path that failed requests
// take.
TEST(SchemeResponse, NotFoundHasNoTypeHeadersOrBody) {
  auto out = runtime::block_on(to_scheme_response(MediaResponse{}));
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.content_type, "");
  EXPECT_TRUE(out.headers.empty());
  EXPECT_TRUE(out.body.empty());
  EXPECT_FALSE(out.file);
}

// Walks through the three storage branches with the same 100-byte plaintext and checks which
// output field each one fills.
TEST(SchemeResponse, PlainCacheFileIsStreamedAndEncryptedOneIsDecrypted) {
  auto dir = std::filesystem::temp_directory_path() / "velto-scheme-response-test";
  std::filesystem::create_directories(dir);
  Bytes plain(100, 0x41);
  auto attachment = matrix::media::encrypt_attachment(plain, matrix::crypto::system_random());
  auto write = [&](const std::string& name, const Bytes& data) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return dir / name;
  };

  // Passing nullopt as the last argument marks the file as unencrypted, so its path can be given
  // to the shell directly.
  MediaResponse plain_file{200, media_response_headers("image/png"),
                           MediaContent::from_cache_file(write("plain", plain), plain.size(), std::nullopt)};
  auto out = runtime::block_on(to_scheme_response(std::move(plain_file)));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.content_type, "image/png");
  // Content-Type is missing here because it moves into its own field; the others keep their order.
  EXPECT_EQ(out.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Cache-Control", "private, max-age=31536000, immutable"},
                             {"Accept-Ranges", "none"},
                             {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(out.file, dir / "plain");
  EXPECT_TRUE(out.body.empty());

  // The attachment record passed along holds what is needed to decrypt, and its presence selects
  // the stream branch.
  MediaResponse encrypted{200, media_response_headers("application/octet-stream"),
                          MediaContent::from_cache_file(write("enc", attachment.ciphertext),
                                                        attachment.ciphertext.size(), attachment.file)};
  out = runtime::block_on(to_scheme_response(std::move(encrypted)));
  EXPECT_FALSE(out.file);  // the file on disk is ciphertext
  EXPECT_TRUE(out.body.empty());
  // An ASSERT, because draining an empty std::function would throw.
  ASSERT_TRUE(out.stream);
  // The content was created with the ciphertext's size, so this also shows that encryption leaves
  // the length unchanged.
  EXPECT_EQ(out.stream_length, plain.size());
  EXPECT_EQ(drain(out.stream), std::string(plain.begin(), plain.end()));

  // Content without a cache file is read in full and placed in the body.
  MediaResponse memory{200, media_response_headers("audio/ogg"), MediaContent::from_bytes(plain)};
  out = runtime::block_on(to_scheme_response(std::move(memory)));
  EXPECT_EQ(out.body, std::string(plain.begin(), plain.end()));
  std::filesystem::remove_all(dir);
}

// Both parameters are taken by value: the task is detached, and its frame must own them after the
// scheme callback has returned.
boost::asio::awaitable<void> answer(MediaContent content, shell::SchemeResponder responder) {
  MediaResponse response{200, media_response_headers("application/octet-stream"), std::move(content)};
  auto out = co_await to_scheme_response(std::move(response));
  responder.respond(std::move(out));
}

// Reads the same content twice, first straight from the producer and then through the shell, since
// a stream can be consumed only once.
TEST(SchemeResponse, LargeEncryptedAttachmentIsDecryptedChunkByChunkThroughTheShell) {
  auto dir = std::filesystem::temp_directory_path() / "velto-scheme-response-stream-test";
  Bytes plain = large_plaintext();
  auto attachment = matrix::media::encrypt_attachment(plain, matrix::crypto::system_random());
  auto path = write_file(dir / "enc", attachment.ciphertext);
  auto content = MediaContent::from_cache_file(path, attachment.ciphertext.size(), attachment.file);

  // The producer hands out bounded chunks, never the whole file at once.
  auto direct = runtime::block_on(to_scheme_response(
      MediaResponse{200, media_response_headers("application/octet-stream"), content}));
  ASSERT_TRUE(direct.stream);
  std::size_t chunks = 0;
  std::string joined;
  while (auto chunk = direct.stream()) {
    // The limit is 1 MiB, or 1048576 bytes.
    EXPECT_LE(chunk->size(), std::size_t{1} << 20);
    joined += *chunk;
    ++chunks;
  }
  // 3146728 bytes exceed three full chunks of 1048576 by 1000, so at least four are needed.
  EXPECT_GE(chunks, 4u);
  EXPECT_EQ(joined, std::string(plain.begin(), plain.end()));

  // Served through the test shell as a page would get it.
  shell::Context context;
  context.capability.windows = {"main"};
  shell::Builder builder;
  // The callback copies the content into a new task for each request, so every request opens its
  // own reader.
  builder.register_async_scheme("media", [content](shell::AppHandle&, shell::SchemeRequest, shell::SchemeResponder r) {
    runtime::spawn(answer(content, r)).detach();
  });
  shell::headless::HeadlessApp app(std::move(builder), std::move(context));
  app.start();
  auto served = app.request_scheme("media://localhost/key");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "application/octet-stream");
  EXPECT_FALSE(served.file);
  // The shell has collected the stream into the body by now, so its length is that of the
  // plaintext.
  EXPECT_EQ(served.body.size(), plain.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(served.body == std::string(plain.begin(), plain.end()));

  // Nothing decrypted was left beside the ciphertext.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  // The single expected entry is the ciphertext written above.
  EXPECT_EQ(files, 1u);
  std::filesystem::remove_all(dir);
}

// Shows that the hash of the whole file is checked before a stream is returned, not while chunks
// are being pulled.
TEST(SchemeResponse, TamperedEncryptedCacheFileIsRefusedBeforeAnyByte) {
  auto dir = std::filesystem::temp_directory_path() / "velto-scheme-response-tamper-test";
  Bytes plain = large_plaintext();
  auto attachment = matrix::media::encrypt_attachment(plain, matrix::crypto::system_random());
  // One flipped bit in the last chunk: the first chunks still decrypt, but none may go out.
  auto tampered = attachment.ciphertext;
  // Index 3146725 lies in the fourth 1 MiB range, which begins at 3145728; the size stays the
  // same, so only the content differs.
  tampered[tampered.size() - 3] ^= 0x01;
  auto path = write_file(dir / "enc", tampered);
  MediaResponse response{200, media_response_headers("application/octet-stream"),
                         MediaContent::from_cache_file(path, tampered.size(), attachment.file)};
  // A try block instead of EXPECT_THROW, because the message is examined too.
  try {
    runtime::block_on(to_scheme_response(std::move(response)));
    ADD_FAILURE() << "a tampered cache file was served";
  } catch (const matrix::Error& e) {
    // An unreadable file raises the same exception type, so the text is what proves the hash check
    // failed.
    EXPECT_STREQ(e.what(), "the attachment's hash does not match");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velto
