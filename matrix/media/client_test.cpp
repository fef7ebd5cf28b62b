// The legacy endpoints are a fault the test homeserver cannot show (it offers the authenticated
// ones), so a mock server stands in for an older server here; everything else is tested against the
// real homeserver in tests/media.
#include "matrix/media/client.hpp"

#include <gtest/gtest.h>

#include "matrix/core/error.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "runtime/executor.hpp"

namespace matrix::media {
namespace {

using testing::MockReply;
using testing::MockRequest;

MockReply bytes(std::string body) {
  MockReply reply;
  reply.body = std::move(body);
  reply.content_type = "application/octet-stream";
  return reply;
}

TEST(MediaClient, FallsBackToLegacyEndpointsPerRequestOnlyWhenTheServerLacksTheNewOne) {
  testing::MockHttpServer server([](const MockRequest& r) {
    // The authenticated endpoint is unknown for the first file only (an older server behind a
    // proxy, say); the second file is served by it.
    if (r.target.starts_with("/_matrix/client/v1/media/download/example.org/abc"))
      return MockReply::json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    if (r.target.starts_with("/_matrix/client/v1/media/download/example.org/def")) return bytes("second");
    if (r.target.starts_with("/_matrix/media/v3/download/example.org/abc")) return bytes("content");
    return MockReply::json(404, R"({"errcode":"M_NOT_FOUND","error":"Not found"})");
  });
  MediaClientConfig config;
  config.homeserver = core::Url::parse(server.url());
  config.access_token = [] { return std::string("token-1"); };
  MediaClient client(core::HttpClient::create(runtime::worker()), config);

  auto content = runtime::block_on(client.get_media_content(std::string("mxc://example.org/abc"), std::nullopt, false));
  auto bytes = content.read_all();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
  auto second = runtime::block_on(client.get_media_content(std::string("mxc://example.org/def"), std::nullopt, false));
  bytes = second.read_all();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "second");

  // A plain "not found" is an error, not a reason to ask the legacy endpoint.
  EXPECT_THROW(runtime::block_on(client.get_media_content(std::string("mxc://example.org/zzz"),
                                                          Thumbnail{96, 96, "scale", false}, false)),
               Error);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/_matrix/client/v1/media/download/example.org/abc");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer token-1");
  EXPECT_EQ(requests[1].target, "/_matrix/media/v3/download/example.org/abc");
  EXPECT_EQ(requests[2].target, "/_matrix/client/v1/media/download/example.org/def");
  EXPECT_EQ(requests[3].target,
            "/_matrix/client/v1/media/thumbnail/example.org/zzz?width=96&height=96&method=scale&animated=false");
}

TEST(MediaClient, ServerNotFoundIsNoReasonForLegacyAndThumbnailQueryIsSent) {
  testing::MockHttpServer server(
      [](const MockRequest&) { return MockReply::json(404, R"({"errcode":"M_NOT_FOUND","error":"Not found"})"); });
  MediaClientConfig config;
  config.homeserver = core::Url::parse(server.url());
  MediaClient client(core::HttpClient::create(runtime::worker()), config);
  try {
    runtime::block_on(client.get_media_content(std::string("mxc://example.org/abc"), Thumbnail{32, 32, "scale", false},
                                               false));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 404u);
    EXPECT_STREQ(e.what(), "Not found");
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/_matrix/client/v1/media/thumbnail/example.org/abc?width=32&height=32&method=scale&animated=false");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);

  // Encrypted media is never thumbnailed, and a source that is not a content URI is refused
  // before anything is sent.
  EncryptedFile file;
  file.url = "mxc://example.org/abc";
  EXPECT_THROW(runtime::block_on(client.get_media_content(file, Thumbnail{}, false)), Error);
  // Neither may a content URI whose server name is a dot segment reach a request path.
  for (const char* bad : {"https://evil.example/x", "mxc://../abc", "mxc://./abc", "mxc://..:8448/abc"})
    EXPECT_THROW(runtime::block_on(client.get_media_content(std::string(bad), std::nullopt, false)), Error) << bad;
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace matrix::media
