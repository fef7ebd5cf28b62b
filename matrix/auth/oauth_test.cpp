/*
 * Tests the browser sign-in code at two levels. The OAuthDocuments tests call the builders and
 * parsers directly with no network, while the OAuthFlow tests run coroutines on an io_context
 * against a MockHttpServer whose handler picks its answer from the request. The long flow test
 * takes one Client through discovery, registration, code exchange, two renewals and logout; its
 * handler shares counters and the set of valid tokens with the test body by reference, so its
 * steps depend on their order. The last two tests leave Client out and check which Error the OAuth
 * functions make of a refusal or an outage.
 */
#include "matrix/auth/oauth.hpp"

#include "matrix/auth/oauth_login.hpp"
#include "matrix/client.hpp"
#include "matrix/core/testing/mock_http_server.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using namespace matrix::auth;
using matrix::Error;
using matrix::core::Url;
using matrix::testing::MockHttpServer;
using matrix::testing::MockReply;
using matrix::testing::MockRequest;
using matrix::testing::run;
namespace net = boost::asio;

// Fills buffers with consecutive byte values from a chosen start, which puts the code under test
// on a known range. The counter carries on from one fill to the next and wraps from 255 to 0, so a
// caller that rejects bytes and draws again gets different ones and can finish.
class FixedRandom : public matrix::crypto::RandomSource {
 public:
  explicit FixedRandom(std::uint8_t first) : next_(first) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_;
};

TEST(OAuthDocuments, RegistrationDocumentHasExactlyTheKeysInOrder) {
  auto text = registration_document({"http://127.0.0.1:20001/", "https://velto.org/", "Velto"});
  // The serialized text is compared, not the parsed JSON, so a change in key order or an
  // additional key fails here.
  EXPECT_EQ(text,
            R"({"redirect_uris":["http://127.0.0.1:20001/"],"token_endpoint_auth_method":"none",)"
            R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
            R"("application_type":"native","client_uri":"https://velto.org/","client_name":"Velto"})");
  // A client URI that does not parse as a URL is refused while the document is built, before a
  // request could carry it.
  EXPECT_THROW(registration_document({"http://127.0.0.1:20001/", "not a url", "Velto"}), Error);
}

TEST(OAuthDocuments, PkceStateAndDeviceId) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto& random = matrix::crypto::system_random();
  auto a = make_pkce(random), b = make_pkce(random);
  // 43 characters is the shortest verifier RFC 7636 allows, and the length of 32 bytes in unpadded
  // base64url: 256 bits at 6 bits a character, rounded up.
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  // The challenge must be derived from this very verifier, because the server recomputes it when
  // the code is exchanged.
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_EQ(make_state(random).size(), 43u);

  // Bytes 230..239: the values from 234 up are drawn again rather than folded onto early letters.
  FixedRandom fixed(230);
  // 234 is 9 * 26, the largest multiple of 26 that fits in a byte, so the values below it spread
  // evenly over the letters. Starting at 230, four bytes are usable, the next 22 (234 to 255) are
  // not, and the counter then wraps to 0; ten letters are reached only by drawing more bytes.
  auto id = make_device_id(fixed);
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << id;
  // The scope is two tokens separated by a space, with the device id ending the second.
  EXPECT_EQ(matrix_scope("ABCDEFGHIJ"),
            "urn:matrix:org.matrix.msc2967.client:api:* urn:matrix:org.matrix.msc2967.client:device:ABCDEFGHIJ");
}

TEST(OAuthDocuments, AuthorizationUrlCarriesEveryParameterEncoded) {
  auto url = authorization_url({.authorization_endpoint = "https://auth.example/authorize?tenant=a",
                                .client_id = "client 1",
                                .redirect_uri = "http://[::1]:20002/",
                                .scope = matrix_scope("DEVICEABCD"),
                                .state = "s-1_",
                                .code_challenge = "abc"});
  auto query = Url::parse(url).query;
  // The endpoint already has a query of its own, so the parameters have to be appended with '&'
  // and tenant=a must stay in front.
  EXPECT_EQ(url.rfind("https://auth.example/authorize?tenant=a&", 0), 0u) << url;
  std::vector<std::pair<std::string, std::string>> expected = {
      {"response_type", "code"},     {"response_mode", "query"},       {"client_id", "client 1"},
      {"redirect_uri", "http://[::1]:20002/"}, {"scope", matrix_scope("DEVICEABCD")}, {"state", "s-1_"},
      {"code_challenge", "abc"},     {"code_challenge_method", "S256"},
  };
  // query_value undoes the encoding, so the values are compared in their plain form.
  for (const auto& [name, value] : expected) EXPECT_EQ(query_value(query, name), value) << name;
  // The client id and the scope both contain spaces, so a raw space here would mean that a value
  // went in unencoded.
  EXPECT_EQ(query.find(' '), std::string::npos);
}

TEST(OAuthDocuments, RedirectAnswers) {
  // One row per redirect query. A row sets either code, for a query that must be accepted, or
  // error, for one that must throw.
  struct Case {
    const char* query;
    const char* code;   // nullptr: an error is expected
    const char* error;  // part of the error text
  } cases[] = {
      {"code=abc&state=S", "abc", nullptr},
      {"state=S&code=a%2Bb+c", "a+b c", nullptr},
      {"code=abc&state=T", nullptr, "wrong state"},
      {"code=abc", nullptr, "wrong state"},
      {"error=access_denied&state=T", nullptr, "wrong state"},
      {"error=access_denied&state=S", nullptr, "access_denied"},
      {"error=access_denied&error_description=The+user+refused&state=S", nullptr, "The user refused (access_denied)"},
      {"state=S", nullptr, "no authorization code"},
      {"state=S&code=", nullptr, "no authorization code"},
  };
  // The state decides first: with state=T even error=access_denied is reported as a wrong state,
  // so an answer that belongs to another sign-in is not interpreted at all. In the second row the
  // code is form-decoded, %2B giving a plus and + giving a space. An empty code counts as a
  // missing one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    if (c.code) {
      EXPECT_EQ(authorization_code_from_redirect(c.query, "S"), c.code);
      continue;
    }
    try {
      authorization_code_from_redirect(c.query, "S");
      // By default FAIL() records the failure and returns from the test body instead of throwing,
      // so the catch below does not see it and the remaining rows are not run.
      FAIL();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(OAuthDocuments, TokenAnswers) {
  auto tokens = parse_token_response(nlohmann::json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":300})"));
  EXPECT_EQ(tokens.access_token, "a");
  EXPECT_EQ(tokens.refresh_token, "r");
  // The number in the answer counts seconds.
  EXPECT_EQ(tokens.expires_in, std::chrono::seconds(300));
  auto bare = parse_token_response(nlohmann::json::parse(R"({"access_token":"a","token_type":"Bearer"})"));
  // The refresh token and the lifetime are optional, and their absence must stay distinguishable
  // from an empty or zero value; only a missing access token makes the answer unusable.
  EXPECT_FALSE(bare.refresh_token);
  EXPECT_FALSE(bare.expires_in);
  EXPECT_THROW(parse_token_response(nlohmann::json::parse(R"({"refresh_token":"r"})")), Error);
}

// --- the flow against a scripted authorization server. The whole flow with a real homeserver
// is in tests/oauth; this covers the refusals that one cannot be made to give. ---

struct ScriptedServer {
  // Dereferences server, so it may be called only after the mock has been created. The handler
  // calls it while answering a request, when the address is known.
  std::string base() const { return server->url(); }
  std::function<MockReply(const MockRequest&)> on_token;
  std::unique_ptr<MockHttpServer> server;
  std::set<std::string> valid_tokens{"at1"};
};

// Form bodies have the same name=value syntax as a query, so the query parser reads them too. A
// missing field comes back as an empty string and simply fails the comparisons below.
std::string form_field(const std::string& body, const char* name) { return query_value(body, name).value_or(""); }

TEST(OAuthFlow, SignInRenewsAnExpiredTokenWithRotationAndRevokesAtLogout) {
  ScriptedServer hs;
  int refreshes = 0;
  std::string revoked;
  hs.server = std::make_unique<MockHttpServer>([&](const MockRequest& r) {
    const std::string base = hs.base();
    // The advertised endpoints all point back at this mock, so the rest of the flow lands in the
    // same handler.
    if (r.target == "/_matrix/client/v1/auth_metadata") {
      return MockReply::json(200, nlohmann::json{{"issuer", base + "/"},
                                                 {"authorization_endpoint", base + "/authorize"},
                                                 {"token_endpoint", base + "/token"},
                                                 {"registration_endpoint", base + "/register"},
                                                 {"revocation_endpoint", base + "/revoke"}}
                                          .dump());
    }
    if (r.target == "/register") return MockReply::json(201, R"({"client_id":"C1"})");
    if (r.target == "/token") {
      auto grant = form_field(r.body, "grant_type");
      if (grant == "authorization_code") {
        // Accepting only C1 proves that the id handed out by the registration travels on to the
        // code exchange.
        if (form_field(r.body, "code") != "CODE" || form_field(r.body, "client_id") != "C1")
          return MockReply::json(400, R"({"error":"invalid_grant"})");
        return MockReply::json(200, R"({"access_token":"at1","refresh_token":"rt1","expires_in":300})");
      }
      // Rotation: each refresh token works once.
      const std::string expected = "rt" + std::to_string(refreshes + 1);
      if (form_field(r.body, "refresh_token") != expected)
        return MockReply::json(400, R"({"error":"invalid_grant","error_description":"refresh token spent"})");
      ++refreshes;
      auto at = "at" + std::to_string(refreshes + 1);
      // Replaces the whole set, so the previous access token stops working at once.
      hs.valid_tokens = {at};
      return MockReply::json(200, nlohmann::json{{"access_token", at},
                                                 {"refresh_token", "rt" + std::to_string(refreshes + 1)}}
                                          .dump());
    }
    if (r.target == "/revoke") {
      revoked = r.body;
      return MockReply::json(200, "{}");
    }
    auto auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
    // Any other target, whoami in this test, needs a currently valid bearer token; substr(7) cuts
    // off the "Bearer " prefix. The 401 says soft_logout false on purpose: the client must renew
    // because it has an OAuth client id, not because of a soft logout.
    if (auth.rfind("Bearer ", 0) != 0 || !hs.valid_tokens.count(auth.substr(7)))
      return MockReply::json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Token is not active","soft_logout":false})");
    return MockReply::json(200, R"({"user_id":"@alice:example.org","device_id":"DEVICEABCD"})");
  });

  net::io_context io;
  auto client = matrix::Client::create(io.get_executor(), Url::parse(hs.base()));
  auto auth = run(io, prepare_oauth_login(client, {"http://127.0.0.1:20001/", "https://velto.org/", "Velto"}));
  EXPECT_EQ(auth.client_id, "C1");
  // Request 0 fetched the metadata, so the registration is request 1.
  auto registration = hs.server->requests()[1];
  EXPECT_EQ(registration.body, registration_document({"http://127.0.0.1:20001/", "https://velto.org/", "Velto"}));
  EXPECT_EQ(registration.headers.at("content-type"), "application/json");

  // A wrong state never reaches the token endpoint.
  EXPECT_THROW(run(io, finish_oauth_login(client, auth, "code=CODE&state=other")), Error);
  auto session = run(io, finish_oauth_login(client, auth, "code=CODE&state=" + auth.state));
  EXPECT_EQ(session.user_id.str(), "@alice:example.org");
  EXPECT_EQ(client->oauth_client_id(), "C1");
  // The last request only gives the variable a value to start from. The loop then keeps the latest
  // one sent to /token, which is the code exchange because nothing has been refreshed yet.
  auto exchange = hs.server->requests().back();
  for (auto r : hs.server->requests())
    if (r.target == "/token") exchange = r;
  // The exchange has to present the verifier behind the challenge and repeat the redirect URI used
  // for the authorization.
  EXPECT_EQ(form_field(exchange.body, "code_verifier"), auth.verifier);
  EXPECT_EQ(form_field(exchange.body, "redirect_uri"), "http://127.0.0.1:20001/");

  // The authorization server expires the token: the next request renews it once, at the token
  // endpoint, and goes through with the new one; the spent refresh token is replaced.
  auto changes = client->subscribe_to_session_changes();
  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // With no valid token left, whoami gets a 401 and has to renew; the refresh branch then puts
    // the new token in the set. The round number equals the token suffix: round 2 ends with at2
    // and rt2.
    hs.valid_tokens = {};
    auto who = run(io, client->whoami());
    EXPECT_EQ(who.user_id.str(), "@alice:example.org");
    EXPECT_EQ(client->session()->access_token, "at" + std::to_string(round));
    EXPECT_EQ(client->session()->refresh_token, "rt" + std::to_string(round));
    EXPECT_EQ(run(io, changes.next()).value, matrix::auth::SessionChange::tokens_refreshed);
  }
  // One refresh per round; a higher count would mean that a renewal was repeated.
  EXPECT_EQ(refreshes, 2);

  run(io, client->logout());
  // Logout must send the newest refresh token, the one left after two rotations, not the one from
  // the sign-in.
  EXPECT_EQ(form_field(revoked, "token"), "rt3");
  EXPECT_EQ(form_field(revoked, "token_type_hint"), "refresh_token");
  EXPECT_EQ(form_field(revoked, "client_id"), "C1");
  EXPECT_FALSE(client->signed_in());
}

TEST(OAuthFlow, RefusalsOfTheAuthorizationServerCarryItsText) {
  MockHttpServer server([](const MockRequest& r) {
    // This answer has a description and the one below has none, which covers both forms of the
    // error text: the server's words followed by the code, or a general sentence followed by the
    // code.
    if (r.target == "/register") return MockReply::json(400, R"({"error":"invalid_redirect_uri","error_description":"loopback only"})");
    return MockReply::json(400, R"({"error":"invalid_grant"})");
  });
  net::io_context io;
  auto http = matrix::core::HttpClient::create(io.get_executor());
  OAuthMetadata metadata;
  metadata.token_endpoint = server.url() + "/token";
  metadata.registration_endpoint = server.url() + "/register";
  try {
    run(io, register_client(*http, metadata, "{}"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "loopback only (invalid_redirect_uri)");
  }
  try {
    run(io, refresh_oauth_tokens(*http, metadata, "C", "r"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the authorization server refused the token refresh (invalid_grant)");
  }
  // No revocation endpoint: nothing is sent.
  EXPECT_THROW(run(io, revoke_token(*http, metadata, "C", "t", "access_token")), Error);
}

TEST(OAuthFlow, AFailingOrBusyTokenEndpointIsNotARefusal) {
  // These are statuses that Client::renew_after_rejection treats as temporary: 429 and anything
  // from 500 up.
  for (unsigned status : {500u, 503u, 429u}) {
    SCOPED_TRACE(status);
    // The body is not JSON, so the error has to be built from the status without depending on a
    // readable body.
    MockHttpServer server([&](const MockRequest&) { return MockReply::json(status, "<html>down</html>"); });
    net::io_context io;
    auto http = matrix::core::HttpClient::create(io.get_executor());
    OAuthMetadata metadata;
    metadata.token_endpoint = server.url() + "/token";
    try {
      run(io, refresh_oauth_tokens(*http, metadata, "C", "r"));
      FAIL();
    } catch (const Error& e) {
      // The status is kept, so the client keeps the session and renews later.
      EXPECT_TRUE(e.is_server());
      EXPECT_EQ(e.status(), status);
    }
  }
}

}  // namespace
