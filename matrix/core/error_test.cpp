/*
 * Checks how an Error is built from a server's answer and how waits are read. Tables of bodies and
 * header values go through from_response and parse_retry_after_header, covering well-formed
 * answers, wrong types and numbers at or past the limits. The last test covers errors that never
 * had an answer.
 */
#include "matrix/core/error.hpp"

#include <gtest/gtest.h>

namespace {

using matrix::Error;

TEST(ErrorFromResponse, RecordedAnswers) {
  // One answer and all that should be read from it. An empty retry_after_ms means that the Error
  // must carry no wait, not a wait of zero.
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
    std::string errcode;
    bool soft_logout;
    std::optional<long> retry_after_ms;
  } cases[] = {
      // wrong password
      {403, R"({"errcode":"M_FORBIDDEN","error":"Invalid username or password"})", "Invalid username or password",
       "M_FORBIDDEN", false, {}},
      // expired access token
      {401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Access token has expired","soft_logout":true})",
       "Access token has expired", "M_UNKNOWN_TOKEN", true, {}},
      // rate limit
      {429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":2000})", "Too Many Requests",
       "M_LIMIT_EXCEEDED", false, 2000},
      // an errcode without text
      {400, R"({"errcode":"M_UNRECOGNIZED"})", "the server refused the request (M_UNRECOGNIZED)", "M_UNRECOGNIZED",
       false, {}},
      // a proxy's HTML page
      {502, "<html><body>Bad Gateway</body></html>", "the server answered with HTTP status 502", "", false, {}},
      // JSON of the wrong shape
      {500, R"(["error"])", "the server answered with HTTP status 500", "", false, {}},
      {404, R"({"errcode":42,"error":null})", "the server answered with HTTP status 404", "", false, {}},
  };
  for (const auto& c : cases) {
    // Names the failing row by its body, since every row runs through the same checks.
    SCOPED_TRACE(c.body);
    auto e = Error::from_response(c.status, c.body);
    EXPECT_STREQ(e.what(), c.message.c_str());
    EXPECT_EQ(e.kind(), Error::Kind::server);
    EXPECT_TRUE(e.is_server());
    EXPECT_FALSE(e.is_network());
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.errcode(), c.errcode);
    EXPECT_EQ(e.soft_logout(), c.soft_logout);
    if (c.retry_after_ms) {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(e.retry_after().has_value());
      EXPECT_EQ(e.retry_after()->count(), *c.retry_after_ms);
    } else {
      EXPECT_FALSE(e.retry_after().has_value());
    }
  }
}

TEST(ErrorFromResponse, KeepsTheJsonBodyForInteractiveAuth) {
  // This body has neither errcode nor error, so the message falls back to the status, yet the
  // flows and session must still be reachable through body().
  auto e = Error::from_response(401, R"({"flows":[{"stages":["m.login.password"]}],"session":"xyz"})");
  ASSERT_TRUE(e.body().has_value());
  EXPECT_EQ((*e.body())["session"], "xyz");
}

TEST(ErrorFromResponse, RetryAfterHeaderWhenTheBodyHasNone) {
  // The body is a valid object without retry_after_ms, so the header's 3000 ms is kept.
  auto e = Error::from_response(429, "{}", std::chrono::milliseconds(3000));
  EXPECT_EQ(e.retry_after()->count(), 3000);
}

TEST(RetryAfter, HeaderAndBodyValuesAreClampedOrRefused) {
  using std::chrono::milliseconds;
  // 24 hours, so 86400 s is the last header value that is not shortened and 86401 s the first that
  // is.
  const milliseconds ceiling = matrix::retry_after_ceiling;
  // Headers count in seconds and the result in milliseconds: "120" becomes 120000. Blanks around
  // the number are allowed, but a sign, a fraction or a date gives no wait.
  struct Case {
    const char* header;
    std::optional<milliseconds> expected;
  } headers[] = {
      {"0", milliseconds(0)},
      {"120", milliseconds(120'000)},
      {" 7 ", milliseconds(7000)},
      {"86400", ceiling},
      {"86401", ceiling},
      {"9223372036854775807", ceiling},  // seconds → milliseconds would overflow
      {"99999999999999999999999999", ceiling},
      {"-1", std::nullopt},  // a negative wait is not "at once"
      {"-9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(matrix::parse_retry_after_header(c.header), c.expected);
  }

  // Body values are already in milliseconds. The rows take each path of the parser: unsigned
  // numbers, including the largest 64-bit one, a negative integer, a floating-point number and a
  // string.
  struct BodyCase {
    const char* body;
    std::optional<milliseconds> expected;
  } bodies[] = {
      {R"({"retry_after_ms":2000})", milliseconds(2000)},
      {R"({"retry_after_ms":18446744073709551615})", ceiling},
      {R"({"retry_after_ms":9223372036854775807})", ceiling},
      {R"({"retry_after_ms":-1})", std::nullopt},
      {R"({"retry_after_ms":1e300})", std::nullopt},
      {R"({"retry_after_ms":"2000"})", std::nullopt},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.body);
    // No header is passed, so whatever wait comes back can only be from the body.
    EXPECT_EQ(Error::from_response(429, c.body).retry_after(), c.expected);
  }
  // A bad body value leaves the header's wait in place.
  EXPECT_EQ(Error::from_response(429, R"({"retry_after_ms":-1})", milliseconds(3000)).retry_after(),
            milliseconds(3000));
}

TEST(Error, NetworkErrorsAreNotServerRefusals) {
  Error network(Error::Kind::network, "could not connect");
  EXPECT_TRUE(network.is_network());
  EXPECT_FALSE(network.is_server());
  // No answer arrived, so there is no HTTP status to report and the default of 0 stays.
  EXPECT_EQ(network.status(), 0u);
  Error timeout(Error::Kind::timeout, "timed out");
  // A timeout has its own kind but counts as a network failure too, so callers can handle both
  // alike.
  EXPECT_TRUE(timeout.is_network());
}

}  // namespace
