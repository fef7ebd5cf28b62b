#include "src/media/scheme_response.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "matrix/crypto/primitives.hpp"
#include "src/media/media_request.hpp"

namespace velto {
namespace {

using matrix::media::Bytes;
using matrix::media::MediaContent;

TEST(SchemeResponse, NotFoundHasNoTypeHeadersOrBody) {
  auto out = runtime::block_on(to_scheme_response(MediaResponse{}));
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.content_type, "");
  EXPECT_TRUE(out.headers.empty());
  EXPECT_TRUE(out.body.empty());
  EXPECT_FALSE(out.file);
}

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

  MediaResponse plain_file{200, media_response_headers("image/png"),
                           MediaContent::from_cache_file(write("plain", plain), plain.size(), std::nullopt)};
  auto out = runtime::block_on(to_scheme_response(std::move(plain_file)));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.content_type, "image/png");
  EXPECT_EQ(out.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Cache-Control", "private, max-age=31536000, immutable"},
                             {"Accept-Ranges", "none"},
                             {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(out.file, dir / "plain");
  EXPECT_TRUE(out.body.empty());

  MediaResponse encrypted{200, media_response_headers("application/octet-stream"),
                          MediaContent::from_cache_file(write("enc", attachment.ciphertext),
                                                        attachment.ciphertext.size(), attachment.file)};
  out = runtime::block_on(to_scheme_response(std::move(encrypted)));
  EXPECT_FALSE(out.file);  // the file on disk is ciphertext
  EXPECT_EQ(out.body, std::string(plain.begin(), plain.end()));

  MediaResponse memory{200, media_response_headers("audio/ogg"), MediaContent::from_bytes(plain)};
  out = runtime::block_on(to_scheme_response(std::move(memory)));
  EXPECT_EQ(out.body, std::string(plain.begin(), plain.end()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velto
