/*
 * Exercises homeserver resolution and probing against local mock servers, plus a real test
 * homeserver when one is configured. Each test builds a client on the fixture's io_context and
 * drives one coroutine at a time to its end with run(). The mock handlers choose the answer by
 * request path, which decides the branch of the discovery code that a test reaches.
 */
#include "matrix/auth/discovery.hpp"

#include "matrix/core/testing/homeserver.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "matrix/core/testing/test_certificate.hpp"

#include <gtest/gtest.h>

namespace {

using namespace matrix::auth;
using matrix::Error;
using matrix::core::HttpClient;
using matrix::core::HttpConfig;
using matrix::core::Url;
using matrix::testing::MockHttpServer;
using matrix::testing::MockReply;
using matrix::testing::MockRequest;
using matrix::testing::run;
namespace net = boost::asio;

// Clients are locals of the test body, so they are destroyed before the io_context whose executor
// they use.
class DiscoveryTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> http(std::string extra_ca = {}) {
    HttpConfig config;
    // Probes allow a retry, so a short backoff keeps the failing cases quick.
    config.retry.backoff_base = std::chrono::milliseconds(10);
    config.extra_ca_file = std::move(extra_ca);
    return HttpClient::create(io.get_executor(), config);
  }
  net::io_context io;
};

TEST_F(DiscoveryTest, HomeserverUrlIsProbedForBothWaysOfSigningIn) {
  auto hs = matrix::testing::test_homeserver();
  // Without a configured homeserver the test is skipped, not failed.
  if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  auto client = http();
  auto probe = run(io, probe_server(*client, *hs));
  EXPECT_EQ(probe.homeserver.str(), Url::parse(*hs).str());
  // Resolution strips the trailing "/" from the path, yet str() still ends in one: an empty path
  // is printed as "/".
  EXPECT_EQ(probe.homeserver.str().back(), '/');
  EXPECT_TRUE(probe.password);
  // The test homeserver has no OAuth 2.0 authorization server.
  EXPECT_FALSE(probe.oauth);
  // The same failure that probe_server turned into a false flag surfaces as an exception when the
  // function is called directly.
  EXPECT_THROW(run(io, fetch_oauth_metadata(*client, probe.homeserver)), Error);
  auto versions = run(io, fetch_versions(*client, probe.homeserver));
  EXPECT_FALSE(versions.empty());
}

TEST_F(DiscoveryTest, BareServerNameIsResolvedThroughWellKnownOverTls) {
  auto hs = matrix::testing::test_homeserver();
  if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  // The certificate has to name the address the client connects to, or the TLS check would refuse
  // it.
  matrix::testing::TestCertificate cert("IP:127.0.0.1");
  auto tls = cert.server_context();
  MockHttpServer well_known(
      [&](const MockRequest& r) {
        if (r.target == "/.well-known/matrix/client") {
          return MockReply::json(200, R"({"m.homeserver":{"base_url":")" + *hs + R"("}})");
        }
        // This mock refuses the versions request, so resolution can succeed only if the client
        // moved on to the base_url from the document.
        return MockReply::json(404, R"({"errcode":"M_UNRECOGNIZED"})");
      },
      tls.get());
  auto client = http(cert.pem_path());
  // Without "://" the text is taken as a server name, port included, and is contacted over https.
  auto name = "127.0.0.1:" + std::to_string(well_known.port());
  auto probe = run(io, probe_server(*client, name));
  EXPECT_EQ(probe.homeserver.str(), Url::parse(*hs).str());
  EXPECT_TRUE(probe.password);
}

TEST_F(DiscoveryTest, ServerNameWithoutWellKnownIsTheHomeserverItself) {
  matrix::testing::TestCertificate cert("IP:127.0.0.1");
  auto tls = cert.server_context();
  MockHttpServer server(
      [&](const MockRequest& r) {
        if (r.target == "/_matrix/client/versions") return MockReply::json(200, R"({"versions":["v1.11"]})");
        // The discovery path falls through to this 404, which selects the server name itself as
        // the homeserver.
        return MockReply::json(404, R"({"errcode":"M_UNRECOGNIZED"})");
      },
      tls.get());
  auto client = http(cert.pem_path());
  auto url = run(io, resolve_homeserver(*client, "127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(url.str(), "https://127.0.0.1:" + std::to_string(server.port()) + "/");
}

TEST_F(DiscoveryTest, FailuresToResolve) {
  // Its URL has a scheme, so discovery is skipped and the versions request receives this 404.
  MockHttpServer not_matrix([](const MockRequest&) { return MockReply::json(404, "<html></html>"); });
  MockHttpServer bad_well_known([](const MockRequest&) { return MockReply::json(200, R"({"m.homeserver":{}})"); });
  std::uint16_t closed_port;
  {
    // The inner scope destroys the server, leaving a port number on which nothing listens any
    // more.
    MockHttpServer gone([](const MockRequest&) { return MockReply{}; });
    closed_port = gone.port();
  }
  auto client = http();
  struct Case {
    std::string server;
    Error::Kind kind;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port), Error::Kind::network, "could not connect to"},
      {not_matrix.url(), Error::Kind::protocol, "is not a Matrix homeserver"},
      {"not a server name", Error::Kind::invalid, "invalid server name"},
      {"ftp://example.org", Error::Kind::invalid, "only http and https"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all of them share the assertions below.
    SCOPED_TRACE(c.server);
    try {
      run(io, resolve_homeserver(*client, c.server));
      // Reached when resolution succeeded; it ends the test, and later cases don't run.
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // Compares a fragment, so the message may also carry the URL or other details.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// The stable metadata route gets the final 404, so OAuth is found through the second route. The
// login route answers 500, which clears the password flag and leaves the OAuth flag alone.
TEST_F(DiscoveryTest, OAuthMetadataFromTheUnstableRouteAndFailedProbesOnlyClearFlags) {
  MockHttpServer server([](const MockRequest& r) {
    if (r.target == "/_matrix/client/versions") return MockReply::json(200, R"({"versions":["v1.11"]})");
    if (r.target == "/_matrix/client/unstable/org.matrix.msc2965/auth_metadata") {
      return MockReply::json(200, R"({"issuer":"https://auth.example/","authorization_endpoint":"https://auth.example/a",
          "token_endpoint":"https://auth.example/t","revocation_endpoint":"https://auth.example/r"})");
    }
    if (r.target == "/_matrix/client/v3/login") return MockReply::json(500, R"({"errcode":"M_UNKNOWN"})");
    return MockReply::json(404, R"({"errcode":"M_UNRECOGNIZED"})");
  });
  auto client = http();
  auto probe = run(io, probe_server(*client, server.url()));
  EXPECT_TRUE(probe.oauth);
  EXPECT_FALSE(probe.password);
  auto metadata = run(io, fetch_oauth_metadata(*client, probe.homeserver));
  EXPECT_EQ(metadata.issuer, "https://auth.example/");
  EXPECT_EQ(metadata.token_endpoint, "https://auth.example/t");
  EXPECT_EQ(metadata.revocation_endpoint, "https://auth.example/r");
  // The document has no registration endpoint, and that reads as an empty string.
  EXPECT_EQ(metadata.registration_endpoint, "");
}

}  // namespace
