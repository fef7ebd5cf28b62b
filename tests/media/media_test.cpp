// Media against the real homeserver: another user's upload fetched through the authenticated
// endpoints (whole file and thumbnail), an encrypted attachment verified and decrypted, the media
// cache, and the "media" scheme's answers on top.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "matrix/core/error.hpp"
#include "matrix/core/http.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/media/attachment.hpp"
#include "matrix/media/client.hpp"
#include "matrix/client.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/lib/test_app.hpp"
#include "src/media/load_media.hpp"
#include "src/media/media_key.hpp"
#include "src/media/media_protocol.hpp"

namespace {

using matrix::core::HttpClient;
using matrix::core::HttpRequest;
using matrix::core::Url;
using matrix::Bytes;
using matrix::media::MediaClient;
using matrix::media::MediaClientConfig;

// Bitwise CRC-32, low bit first. The value is inverted on entry and on exit, so passing an earlier
// result as `crc` continues that checksum over more bytes; the default 0 starts a fresh one.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // `0u - (crc & 1u)` wraps to all ones when the low bit is set and stays 0 otherwise, so the
    // polynomial is XORed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, the order PNG fields and the zlib checksum use: 400 becomes 00 00
// 01 90.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, which is why the two are joined in `typed` first. `type` must have at
// least four readable characters; a terminating zero is not copied.
void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  put32(png, crc32(typed.data(), typed.size()));
}

// A real RGB PNG (zlib stream of stored deflate blocks), so the server can make thumbnails of it.
Bytes make_png(std::uint32_t width, std::uint32_t height) {
  // Each row is one filter byte plus three bytes per pixel, so 400 x 300 gives 300 * 1201 = 360300
  // bytes.
  Bytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) {
      // Multiplying before dividing keeps the gradient in integers and inside a byte: at x = 399
      // of 400 it is 101745 / 400 = 254.
      raw.push_back(static_cast<std::uint8_t>(x * 255 / width));
      raw.push_back(static_cast<std::uint8_t>(y * 255 / height));
      raw.push_back(128);
    }
  }
  Bytes z = {0x78, 0x01};
  // A stored block's length field has 16 bits, so the data is cut every 65535 bytes: 360300 bytes
  // make five full blocks and one of 32625. The `at == 0` case still writes one final, empty block
  // when there are no pixels.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    auto len = static_cast<std::uint16_t>(std::min<std::size_t>(65535, raw.size() - at));
    // The block header: 1 marks the last block, and the zero bits above it say the data is stored
    // uncompressed.
    z.push_back(at + len >= raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(len));
    z.push_back(static_cast<std::uint8_t>(len >> 8));
    // The length is followed by its complement, both low byte first, unlike the fields written by
    // put32. For 32625 (0x7F71) the four bytes are 71 7F 8E 80.
    z.push_back(static_cast<std::uint8_t>(~len));
    z.push_back(static_cast<std::uint8_t>(~len >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + len));
    if (at + len >= raw.size()) break;
  }
  // Adler-32 over the uncompressed bytes, not the blocks. Reducing both sums at each step keeps
  // them under 65521, so they fit the two 16-bit halves packed together below.
  std::uint32_t a = 1, b = 0;
  for (auto byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Eight bits per channel, colour type 2 (RGB), then the standard compression and filter methods
  // and no interlacing. This must agree with the three bytes per pixel written above.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

std::string random_name(const char* prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng());
}

// Gives each test two new accounts, one that uploads and one that reads, so whatever a viewer()
// client fetches belongs to somebody else.
class MediaAgainstHomeserver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = matrix::testing::test_homeserver();
    // Skipping returns from here and the test body does not run, but TearDown still does; `dir_`
    // is then empty.
    if (!base) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
    homeserver_ = Url::parse(*base);
    http_ = HttpClient::create(runtime::worker());
    uploader_token_ = sign_up("up").access_token;
    viewer_token_ = sign_up("view").access_token;
    // Only the name is chosen here; the directory is not created.
    dir_ = std::filesystem::temp_directory_path() / random_name("velto-media-cache-");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The homeserver's address is filled in here, so callers set only the target. Blocks the test
  // thread until the response arrives.
  matrix::core::HttpResponse send(HttpRequest request) {
    request.url = homeserver_;
    return runtime::block_on(http_->send(std::move(request)));
  }

  // A fresh user, signed in on a new device.
  matrix::testing::TestUser sign_up(const char* prefix) {
    return runtime::block_on(matrix::testing::register_user(*http_, homeserver_, prefix, true));
  }

  // Posts the bytes as the uploader and returns the mxc URI. A bad status is only recorded as a
  // failure; if the body then has no `content_uri`, the JSON access throws and ends the test.
  std::string upload(const Bytes& data, const std::string& content_type) {
    HttpRequest r;
    r.method = matrix::core::Method::post;
    r.target = "/_matrix/media/v3/upload?filename=f";
    r.headers.emplace_back("Authorization", "Bearer " + uploader_token_);
    r.content_type = content_type;
    r.body.assign(data.begin(), data.end());
    auto response = send(std::move(r));
    EXPECT_EQ(response.status, 200u) << response.body;
    return nlohmann::json::parse(response.body).at("content_uri").get<std::string>();
  }

  // Every call builds a new MediaClient on the shared HTTP client, so nothing held in memory by an
  // earlier one carries over. Tests that look at the disk cache pass `dir_`; `server` replaces the
  // homeserver.
  std::shared_ptr<MediaClient> viewer(std::filesystem::path cache_dir = {}, std::optional<Url> server = {}) {
    MediaClientConfig config;
    config.homeserver = server.value_or(homeserver_);
    config.access_token = [token = viewer_token_] { return token; };
    config.cache_dir = std::move(cache_dir);
    return std::make_shared<MediaClient>(http_, std::move(config));
  }

  Url homeserver_;
  std::shared_ptr<HttpClient> http_;
  std::string uploader_token_, viewer_token_;
  std::filesystem::path dir_;
};

// IHDR comes first in a PNG: 8 signature bytes, 4 of length and 4 of type put the width at 16 and
// the height at 20. The caller must make sure there are at least 24 bytes.
std::pair<std::uint32_t, std::uint32_t> png_size(const Bytes& png) {
  auto be = [&](std::size_t at) {
    // Bytes are widened before shifting, because one of 0x80 or more moved up 24 places would not
    // fit a signed int.
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  return {be(16), be(20)};
}

TEST_F(MediaAgainstHomeserver, ImageOfAnotherUserWholeAndAsThumbnail) {
  auto png = make_png(400, 300);
  auto uri = upload(png, "image/png");
  auto client = viewer();

  auto whole = runtime::block_on(client->get_media_content(uri, std::nullopt, false));
  EXPECT_EQ(whole.read_all(), png);

  auto thumb =
      runtime::block_on(client->get_media_content(uri, matrix::media::Thumbnail{64, 64, "scale", false}, false)).read_all();
  ASSERT_GT(thumb.size(), 24u);
  ASSERT_EQ(Bytes(thumb.begin(), thumb.begin() + 4), Bytes({0x89, 'P', 'N', 'G'}));
  auto [w, h] = png_size(thumb);
  // Only "smaller than the original" is checked, as a server may answer with another size than the
  // one asked for.
  EXPECT_LT(w, 400u);
  EXPECT_LT(h, 300u);

  // Through the scheme: a sized request gets the thumbnail, an unsized one the file.
  auto key = velto::register_media_source(uri);
  auto sized = runtime::block_on(velto::answer_media_request(client, "media://localhost/" + key + "?s=64"));
  // Asserted rather than expected, because error answers carry no headers and `headers[0]` is read
  // next.
  ASSERT_EQ(sized.status, 200u);
  EXPECT_EQ(sized.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
  EXPECT_EQ(sized.body->read_all(), thumb);
  // The doubled slash before the key is deliberate: this form must resolve to the same source.
  auto full = runtime::block_on(velto::answer_media_request(client, "media://localhost//" + key));
  ASSERT_EQ(full.status, 200u);
  EXPECT_EQ(full.body->read_all(), png);
}

TEST_F(MediaAgainstHomeserver, NoThumbnailFallsBackToTheWholeFile) {
  Bytes text = {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'};
  auto uri = upload(text, "text/plain");
  auto key = velto::register_media_source(uri);
  // Asks for size 10 of content that has no picture to scale, and must still get every byte.
  auto loaded = runtime::block_on(velto::load_media(*viewer(), key, 10));
  EXPECT_EQ(loaded.bytes(), text);
  EXPECT_EQ(loaded.mime, "application/octet-stream");
  // The page's hint applies to unrecognised content only when it is a media type.
  auto hinted = runtime::block_on(velto::answer_media_request(viewer(), "media://localhost/" + key + "?m=audio%2Fogg"));
  EXPECT_EQ(hinted.headers[0].second, "audio/ogg");
  auto html = runtime::block_on(velto::answer_media_request(viewer(), "media://localhost/" + key + "?m=text%2Fhtml"));
  EXPECT_EQ(html.headers[0].second, "application/octet-stream");
}

TEST_F(MediaAgainstHomeserver, EncryptedAttachmentIsVerifiedDecryptedAndCachedAsCiphertext) {
  Bytes plain = make_png(50, 40);
  auto encrypted = matrix::media::encrypt_attachment(plain, matrix::crypto::system_random());
  // The record can only be completed after the upload, since the server assigns the URI. The
  // server is given ciphertext under a neutral type.
  encrypted.file.url = upload(encrypted.ciphertext, "application/octet-stream");
  auto client = viewer(dir_);

  // A size is ignored for encrypted media: the whole decrypted file.
  auto key = velto::register_media_source(encrypted.file);
  auto loaded = runtime::block_on(velto::load_media(*client, key, 64));
  // The upload was declared as application/octet-stream and encryption saw only bytes, so this
  // type has to come from the decrypted content.
  EXPECT_EQ(loaded.mime, "image/png");
  EXPECT_EQ(loaded.bytes(), plain);

  // What lies on disk is the ciphertext, never the decrypted file.
  ASSERT_TRUE(loaded.content.cache_file());
  std::ifstream in(*loaded.content.cache_file(), std::ios::binary);
  // The extra parentheses around the first iterator stop this from being parsed as a function
  // declaration.
  Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, encrypted.ciphertext);

  // The cache answers without the server.
  auto offline = viewer(dir_, Url::parse("http://127.0.0.1:9"));
  // A new client with the same directory but a loopback address in place of the homeserver, so the
  // bytes must come from disk and be decrypted again on the way out.
  EXPECT_EQ(runtime::block_on(offline->get_media_content(encrypted.file, std::nullopt, true)).read_all(), plain);

  // A record whose hash names other bytes is refused, and the scheme answers 404.
  auto tampered = encrypted.file;
  // A well-formed SHA-256, but of the plaintext, whereas the record's hash must match the
  // ciphertext.
  tampered.hashes["sha256"] = matrix::crypto::base64_encode(matrix::crypto::sha256(plain));
  EXPECT_THROW(runtime::block_on(viewer()->get_media_content(tampered, std::nullopt, false)), matrix::Error);
  matrix::media::EncryptedFile other_url = tampered;
  other_url.url = encrypted.file.url + "x";  // a key of its own
  auto bad_key = velto::register_media_source(other_url);
  auto answer = runtime::block_on(velto::answer_media_request(viewer(), "media://localhost/" + bad_key));
  EXPECT_EQ(answer.status, 404u);
  EXPECT_TRUE(answer.headers.empty());
  EXPECT_FALSE(answer.body);
}

TEST_F(MediaAgainstHomeserver, UnknownKeyMissingMediaAndSignedOutAnswer404) {
  auto client = viewer();
  for (std::string url : {"media://localhost/ffffffffffffffff", "media://localhost/"}) {
    auto r = runtime::block_on(velto::answer_media_request(client, url));
    EXPECT_EQ(r.status, 404u) << url;
    EXPECT_TRUE(r.headers.empty());
  }
  // The loader reports an unregistered key by throwing; the scheme turns the same case into the
  // 404 checked above.
  EXPECT_THROW(runtime::block_on(velto::load_media(*client, "ffffffffffffffff", std::nullopt)), velto::UnknownMedia);

  auto missing = velto::register_media_source(std::string("mxc://localhost/doesNotExist0"));
  // Caught by hand instead of with EXPECT_THROW, so that the status inside the error can be
  // checked too.
  try {
    runtime::block_on(client->get_media_content(std::string("mxc://localhost/doesNotExist0"), std::nullopt, false));
    ADD_FAILURE() << "no error";
  } catch (const matrix::Error& e) {
    EXPECT_EQ(e.status(), 404u);
  }
  EXPECT_EQ(runtime::block_on(velto::answer_media_request(client, "media://localhost/" + missing)).status, 404u);

  auto png = make_png(10, 10);
  auto key = velto::register_media_source(upload(png, "image/png"));
  // The same key is asked for without a client and then with one, which shows that the first 404
  // comes from the missing client and not from the media.
  EXPECT_EQ(runtime::block_on(velto::answer_media_request(nullptr, "media://localhost/" + key)).status, 404u);
  EXPECT_EQ(runtime::block_on(velto::answer_media_request(client, "media://localhost/" + key)).status, 200u);
}

// Turns the handler's callback into a return value. The callback refers to the local promise, so
// this must not return before it has run: after 30 seconds a failure is recorded, yet `get()` goes
// on waiting. It may answer once only, as a second `set_value` would throw.
shell::SchemeResponse scheme_request(shell::AppHandle& app, const std::string& uri) {
  std::promise<shell::SchemeResponse> answered;
  auto future = answered.get_future();
  velto::media_protocol_handler(app, shell::SchemeRequest{uri, "GET", {}},
                                shell::SchemeResponder([&](shell::SchemeResponse r) { answered.set_value(std::move(r)); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST_F(MediaAgainstHomeserver, SchemeHandlerAnswersThroughTheSignedInSession) {
  auto png = make_png(30, 20);
  auto key = velto::register_media_source(upload(png, "image/png"));
  const std::string url = "media://localhost/" + key;

  velto::testing::RecordingApp app;
  auto engine = velto::engine_new(&app, dir_ / "data");
  // The scheme handler receives only the app, so the engine has to be registered with it before
  // the first request.
  app.manage(engine);

  // Nobody signed in: 404 with nothing else.
  auto signed_out = scheme_request(app, url);
  EXPECT_EQ(signed_out.status, 404);
  EXPECT_EQ(signed_out.content_type, "");
  EXPECT_TRUE(signed_out.headers.empty());
  EXPECT_TRUE(signed_out.body.empty());

  // After sign-in the same URL answers, streamed from the session's media cache.
  auto account = sign_up("scheme");
  // A third account, neither uploader nor viewer. The client gets its session and its media
  // extension before the engine is given the session, so a request finds it complete.
  auto client = matrix::Client::create(runtime::worker(), homeserver_);
  client->restore_session(matrix::auth::Session{matrix::UserId::parse(account.user_id),
                                                matrix::DeviceId::parse(account.device_id), account.access_token,
                                                std::nullopt});
  client->set_extension(std::make_shared<MediaClient>(*client, dir_ / "media"));
  auto session = std::make_shared<velto::EngineSession>();
  session->client = client;
  engine->session = session;

  auto signed_in = scheme_request(app, url);
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_EQ(signed_in.content_type, "image/png");
  // A signed-in answer names a file instead of carrying the bytes in `body`; the parent directory
  // checked last shows that it lies in this session's cache.
  ASSERT_TRUE(signed_in.file);
  std::ifstream in(*signed_in.file, std::ios::binary);
  Bytes served((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(served, png);
  EXPECT_EQ(signed_in.file->parent_path(), dir_ / "media");
}

}  // namespace
