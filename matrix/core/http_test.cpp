/*
 * Checks the retry decision against a table, then runs a real HttpClient against a mock server and
 * looks at both ends of the exchange. Tests usually follow one path: a handler lambda builds the
 * reply, request() aims at that server, run() drives the io_context until send() returns or
 * throws, and the server's log tells how many requests or connections it took. Those counts matter
 * as much as the answers, since an extra or absent retry does not show in the response. The last
 * test leaves the fixture and awaits the request on the application's thread pool.
 */
#include "matrix/core/http.hpp"

#include "matrix/core/testing/mock_http_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

using namespace matrix::core;
using matrix::Error;
using matrix::testing::MockHttpServer;
using matrix::testing::MockReply;
using matrix::testing::MockRequest;
using std::chrono::milliseconds;
namespace net = boost::asio;

// Calls retry_delay directly, without a clock or socket, so exact waits can be compared; a random
// spread in the backoff would break these rows.
TEST(RetryDelay, Decisions) {
  RetryPolicy policy;
  // Attempts count from 0, so attempts 0, 1 and 2 may still be followed by another, and attempt 3
  // ends the series.
  policy.max_retries = 3;
  policy.backoff_base = milliseconds(100);
  // Doubling from 100 gives 100, 200, 400. The cap lies below the third value, so the row at
  // attempt 2 can only yield 350 through the cap.
  policy.backoff_max = milliseconds(350);
  policy.max_retry_after = milliseconds(5000);
  using K = AttemptOutcome::Kind;
  struct Case {
    const char* name;
    int attempt;
    AttemptOutcome outcome;
    bool may_repeat;
    // Empty means the outcome is final and no further attempt follows.
    std::optional<long> delay_ms;
  } cases[] = {
      {"success is final", 0, {K::answered, 200, {}}, true, {}},
      {"a refusal is final", 0, {K::answered, 403, {}}, true, {}},
      {"404 is final", 0, {K::answered, 404, {}}, true, {}},
      {"500 idempotent backs off", 0, {K::answered, 500, {}}, true, 100},
      {"503 second retry doubles", 1, {K::answered, 503, {}}, true, 200},
      {"backoff is capped", 2, {K::answered, 502, {}}, true, 350},
      {"retries run out", 3, {K::answered, 500, {}}, true, {}},
      {"500 on a POST is final", 0, {K::answered, 500, {}}, false, {}},
      {"501 is final", 0, {K::answered, 501, {}}, true, {}},
      {"429 waits retry_after", 0, {K::answered, 429, milliseconds(1234)}, false, 1234},
      {"429 without retry_after backs off", 1, {K::answered, 429, {}}, false, 200},
      {"429 asking too long is final", 0, {K::answered, 429, milliseconds(60000)}, true, {}},
      {"429 asking a negative wait backs off", 1, {K::answered, 429, milliseconds(-5000)}, true, 200},
      {"connect failure retried even for POST", 0, {K::not_sent, 0, {}}, false, 100},
      {"lost after sending: idempotent retried", 0, {K::lost, 0, {}}, true, 100},
      {"lost after sending: POST final", 0, {K::lost, 0, {}}, false, {}},
      {"own time limit is final", 0, {K::timed_out, 0, {}}, true, {}},
      {"malformed answer is final", 0, {K::malformed, 0, {}}, true, {}},
      {"refused certificate is final", 0, {K::fatal, 0, {}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto delay = retry_delay(policy, c.attempt, c.outcome, c.may_repeat);
    // ASSERT leaves the test on a mismatch, so the dereference of c.delay_ms below is reached only
    // when both sides hold a value.
    ASSERT_EQ(delay.has_value(), c.delay_ms.has_value());
    if (delay) {
      EXPECT_EQ(delay->count(), *c.delay_ms);
    }
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Shortens the waits but keeps the default of 3 retries, on which the request counts in the
  // tests depend. A full series waits 10, 20 and 20 ms, the last one capped from 40.
  HttpConfig fast_config() {
    HttpConfig config;
    config.retry.backoff_base = milliseconds(10);
    config.retry.backoff_max = milliseconds(20);
    config.request_timeout = milliseconds(5000);
    return config;
  }
  // The client works on the fixture's io_context, so a request makes progress only while the test
  // runs that context.
  std::shared_ptr<HttpClient> client(HttpConfig config) { return HttpClient::create(io.get_executor(), config); }
  // Fills in a body for POST alone; a test that sends a PUT must set its own body and content
  // type.
  HttpRequest request(const MockHttpServer& server, Method method, std::string target) {
    HttpRequest r;
    r.method = method;
    r.url = Url::parse(server.url());
    r.target = std::move(target);
    if (method == Method::post) {
      r.body = "{}";
      r.content_type = "application/json";
    }
    return r;
  }
  // A fixture member, so it outlives the servers and clients that the test bodies hold as locals.
  net::io_context io;
};

TEST_F(HttpClientTest, ServerErrorThenSuccessIsRetriedForGet) {
  std::atomic<int> calls{0};
  MockHttpServer server([&](const MockRequest&) {
    // The increment comes first, so call 1 gets the 500 and the retry, call 2, gets the 200.
    return ++calls == 1 ? MockReply::json(500, R"({"errcode":"M_UNKNOWN"})") : MockReply::json(200, R"({"ok":true})");
  });
  auto http = client(fast_config());
  auto response = matrix::testing::run(io, http->send(request(server, Method::get, "/x")));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(server.requests().size(), 2u);
}

// A body without a length arrives in chunks of any size: small ones while it still grows in the
// heap, one that moves it into its large reservation, and ones spanning several of the steps its
// pages are asked for in. It must come out whole and in order.
TEST_F(HttpClientTest, ChunkedBodyIsReadWhole) {
  std::string expected;
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The sizes lie on and around 65536. The first four chunks add up to 65545 bytes, just past that
  // mark, and the fifth takes the body to 265545; the chunk of 3 MiB and 5 bytes ends off any
  // round boundary.
  const std::size_t sizes[] = {1, 7, 65535, 2, 200000, 4096, 65536, 3, 131073, 3 * 1024 * 1024 + 5, 4096, 1};
  std::size_t written = 0;
  for (std::size_t size : sizes) {
    std::string chunk;
    // The letter follows the count over all chunks, not the place within one, so pieces joined in
    // the wrong order break the alphabet at the seam even when the total size is right.
    for (std::size_t i = 0; i < size; ++i) chunk.push_back(static_cast<char>('a' + written++ % 26));
    expected += chunk;
    // Chunk framing is the size in hex, a line break, the data and another line break; 200000 is
    // announced as 30d40.
    wire += fmt::format("{:x}\r\n", size) + chunk + "\r\n";
  }
  // The zero-sized chunk and the empty line mark the end; without them the body would count as
  // unfinished.
  wire += "0\r\n\r\n";
  MockHttpServer server([&](const MockRequest&) { return MockReply::garbage(wire); });
  auto http = client(fast_config());
  auto response = matrix::testing::run(io, http->send(request(server, Method::get, "/chunked")));
  EXPECT_EQ(response.status, 200u);
  ASSERT_EQ(response.body.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 3.6 MB each.
  EXPECT_TRUE(response.body == expected);
}

// Under Repeat::by_method a POST may not be repeated after a 500, because the server may already
// have acted on it. The 500 comes back as a normal response, not as an exception.
TEST_F(HttpClientTest, ServerErrorOnPostIsNotRepeatedUnlessAllowed) {
  MockHttpServer server([&](const MockRequest&) { return MockReply::json(500, "{}"); });
  auto http = client(fast_config());
  auto response = matrix::testing::run(io, http->send(request(server, Method::post, "/x")));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(server.requests().size(), 1u);

  auto allowed = request(server, Method::post, "/x");
  // Lifts the method rule for this request, so it uses up its retries, and the last 500 is still
  // returned. The server's log covers both sends, hence 1 + 4 = 5 requests.
  allowed.repeat = Repeat::always;
  response = matrix::testing::run(io, http->send(allowed));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(server.requests().size(), 1u + 1u + 3u);  // first try and three retries
}

// A 429 means the server did nothing, so even a POST under the default rule is sent again. The
// wait is given in the JSON body here, not in a header.
TEST_F(HttpClientTest, RateLimitIsWaitedOutEvenForPost) {
  std::atomic<int> calls{0};
  MockHttpServer server([&](const MockRequest&) {
    return ++calls == 1 ? MockReply::json(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":30})")
                        : MockReply::json(200, "{}");
  });
  auto http = client(fast_config());
  auto response = matrix::testing::run(io, http->send(request(server, Method::post, "/send")));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, RateLimitAskingTooLongIsReturned) {
  MockHttpServer server([&](const MockRequest&) {
    // 600000 ms is above the default max_retry_after of 60000 that fast_config leaves in place, so
    // the first answer is final. Were the wait in the body ignored, the client would back off and
    // send 4 requests.
    return MockReply::json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":600000})");
  });
  auto http = client(fast_config());
  auto response = matrix::testing::run(io, http->send(request(server, Method::get, "/x")));
  EXPECT_EQ(response.status, 429u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, AnOverflowingRetryAfterHeaderIsReturnedNotRetriedAtOnce) {
  MockHttpServer server([&](const MockRequest&) {
    auto r = MockReply::json(429, R"({"errcode":"M_LIMIT_EXCEEDED"})");
    // The largest signed 64-bit number. Retry-After counts seconds, so converting to milliseconds
    // multiplies by 1000 and would overflow; a wait wrapped to a negative value would be treated
    // as absent and retried after a short backoff.
    r.headers.emplace_back("Retry-After", "9223372036854775807");
    return r;
  });
  auto http = client(fast_config());
  auto response = matrix::testing::run(io, http->send(request(server, Method::get, "/x")));
  EXPECT_EQ(response.status, 429u);
  EXPECT_EQ(server.requests().size(), 1u);  // the wait is far beyond what is waited for
  // The wait is capped, not dropped, so whoever handles the error still learns that a very long
  // pause was asked for.
  auto error = Error::from_response(response.status, response.body,
                                    matrix::parse_retry_after_header(*response.header("Retry-After")));
  EXPECT_EQ(error.retry_after(), matrix::retry_after_ceiling);
}

TEST_F(HttpClientTest, SlowAnswerHitsTheTimeLimitAndIsNotRepeated) {
  MockHttpServer server([&](const MockRequest&) {
    auto r = MockReply::json(200, "{}");
    r.delay = milliseconds(3000);
    return r;
  });
  auto http = client(fast_config());
  auto req = request(server, Method::get, "/slow");
  // Replaces the 5000 ms of fast_config for this request, far below the 3000 ms the server takes
  // to answer.
  req.timeout = milliseconds(150);
  try {
    matrix::testing::run(io, http->send(req));
    // Needed because a send that returns normally would skip the catch block and let the test
    // pass.
    FAIL() << "expected a timeout";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::timeout);
    // A timeout has its own kind but still counts as network trouble for callers that ask in
    // general.
    EXPECT_TRUE(e.is_network());
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
  }
  // A GET may be repeated, so a single request shows that the time limit itself ends the series.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The bytes arrive but do not parse as HTTP. That outcome is final even for a GET, which the
// single request confirms.
TEST_F(HttpClientTest, MalformedAnswerIsAProtocolError) {
  MockHttpServer server([&](const MockRequest&) { return MockReply::garbage("this is not HTTP\r\n\r\n"); });
  auto http = client(fast_config());
  try {
    matrix::testing::run(io, http->send(request(server, Method::get, "/x")));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::protocol);
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// With a length or in chunks, small or past the size from which a body reserves its room.
TEST_F(HttpClientTest, AnswerLargerThanTheLimitIsRefused) {
  struct Case {
    bool chunked;
    std::size_t size;
    std::uint64_t limit;
  };
  // With a length, the excess is known from the header. In chunks it shows only while reading:
  // after 1000 bytes in the small case, and after 204800 of 307200 in the large one.
  for (const Case& c : {Case{false, 5000, 1000}, Case{true, 5000, 1000}, Case{true, 300 * 1024, 200 * 1024}}) {
    SCOPED_TRACE(fmt::format("chunked {} size {}", c.chunked, c.size));
    MockHttpServer server([&](const MockRequest&) {
      auto reply = MockReply::json(200, std::string(c.size, 'x'));
      reply.chunked = c.chunked;
      return reply;
    });
    auto http = client(fast_config());
    auto req = request(server, Method::get, "/big");
    req.body_limit = c.limit;
    try {
      matrix::testing::run(io, http->send(req));
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::protocol);
      // Unparsable answers share the protocol kind, so the text is what identifies this refusal.
      EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos);
    }
  }
}

TEST_F(HttpClientTest, DroppedConnectionIsRetriedForGetButNotForPost) {
  std::atomic<int> calls{0};
  MockHttpServer server([&](const MockRequest&) {
    // Odd calls drop the connection and even calls answer. The GET uses calls 1 and 2, which
    // leaves call 3, a drop again, for the POST.
    return ++calls % 2 == 1 ? MockReply::dropped() : MockReply::json(200, "{}");
  });
  auto http = client(fast_config());
  auto response = matrix::testing::run(io, http->send(request(server, Method::get, "/x")));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(server.requests().size(), 2u);

  try {
    matrix::testing::run(io, http->send(request(server, Method::post, "/x")));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::network);
    EXPECT_NE(std::string(e.what()).find("was lost"), std::string::npos);
  }
  // Two requests from the GET and one from the POST; a fourth would mean the POST was repeated
  // although it had reached the server.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, ClosedPortIsANetworkError) {
  std::uint16_t port;
  {
    // Starting a server and destroying it at the end of the block yields a port that was free a
    // moment ago, so connecting to it should be refused.
    MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
    port = server.port();
  }
  auto config = fast_config();
  // A failed connect is retried for any method, so this keeps the series to two attempts before
  // the error surfaces.
  config.retry.max_retries = 1;
  auto http = client(config);
  HttpRequest req;
  req.url = Url::parse("http://127.0.0.1:" + std::to_string(port));
  req.target = "/";
  try {
    matrix::testing::run(io, http->send(req));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::network);
    EXPECT_NE(std::string(e.what()).find("could not connect to http://127.0.0.1:"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, KeepAliveConnectionsAreReused) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
  auto http = client(fast_config());
  // Each run() finishes before the next send() starts, so the connection is back in the pool in
  // time. Overlapping requests could not share it.
  for (int i = 0; i < 3; ++i) matrix::testing::run(io, http->send(request(server, Method::get, "/x")));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(http->idle_connections(Url::parse(server.url()).origin()), 1u);
}

TEST_F(HttpClientTest, PooledConnectionClosedByTheServerIsReplacedTransparently) {
  MockHttpServer server([](const MockRequest&) {
    auto r = MockReply::json(200, "{}");
    r.close_after = true;  // promises keep-alive, then closes
    return r;
  });
  auto http = client(fast_config());
  // Both requests are POSTs on purpose. A POST is not repeated after a lost connection, so the 200
  // for /b shows that a dead pooled connection is replaced outside the ordinary retry rule.
  matrix::testing::run(io, http->send(request(server, Method::post, "/a")));
  // Give the close time to arrive, so the pooled connection is dead when it is taken.
  std::this_thread::sleep_for(milliseconds(50));
  auto response = matrix::testing::run(io, http->send(request(server, Method::post, "/b")));
  EXPECT_EQ(response.status, 200u);
  // Two requests over two connections: /b reached the server once, on a new connection.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, CancellationStopsAWaitingRequest) {
  MockHttpServer server([](const MockRequest&) {
    auto r = MockReply::json(200, "{}");
    r.delay = milliseconds(4000);
    return r;
  });
  auto http = client(fast_config());
  net::cancellation_signal signal;
  std::exception_ptr error;
  bool finished = false;
  // Spawned directly because the test needs its own completion handler: co_spawn passes a
  // cancellation emitted on the handler's bound slot into the coroutine and on to the operation it
  // awaits.
  net::co_spawn(io, http->send(request(server, Method::get, "/long")),
                net::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, HttpResponse) {
                  error = e;
                  finished = true;
                }));
  net::steady_timer timer(io, milliseconds(100));
  // Emits from a handler on the same io_context as the request. A cancellation signal is not
  // thread-safe, so emitting from another thread would race with the coroutine.
  timer.async_wait([&](boost::system::error_code) { signal.emit(net::cancellation_type::terminal); });
  auto started = std::chrono::steady_clock::now();
  // Returns when the context has no work left, so a request that ignored the signal would hold it
  // until the answer at 4000 ms.
  io.run();
  ASSERT_TRUE(finished);
  // Must stop the test here, since rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), net::error::operation_aborted);
  }
  // The answer would have come after 4 s; the request ended long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
}

TEST_F(HttpClientTest, RequestCarriesHeadersAndBody) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
  auto http = client(fast_config());
  // The second part is one path segment full of reserved characters. Left as they are, its '/'
  // would split the segment and its '?' or '#' would end the path.
  auto req = request(server, Method::put, build_target(Url::parse(server.url()), {"rooms", "!a/b?c#d:x", "x"}));
  req.headers.emplace_back("Authorization", "Bearer secret");
  req.body = R"({"k":1})";
  req.content_type = "application/json";
  matrix::testing::run(io, http->send(req));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/rooms/%21a%2Fb%3Fc%23d%3Ax/x");
  EXPECT_EQ(seen.headers["authorization"], "Bearer secret");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  // The port belongs in Host because it is not the default one for the scheme.
  EXPECT_EQ(seen.headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.body, R"({"k":1})");
}

TEST_F(HttpClientTest, BodyFromAFileIsSentWholeOnEveryAttempt) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("velto-http-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(300 * 1024, '\0');
  // The pattern repeats every 251 bytes (i = 35 gives 245, i = 36 gives 1). As 251 is a prime that
  // divides no power-of-two block size, a skipped or doubled block shifts the bytes after it.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  {
    // The enclosing block closes the stream, so the content is flushed before the client opens the
    // file.
    std::ofstream out(dir / "upload.bin", std::ios::binary);
    out << content;
  }
  std::atomic<int> calls{0};
  // The old value is compared, so the first call answers 500 and the PUT is sent again, which must
  // read the file from its start.
  MockHttpServer server([&](const MockRequest&) { return MockReply::json(calls++ == 0 ? 500 : 200, "{}"); });
  auto http = client(fast_config());
  auto req = request(server, Method::put, "/upload");
  req.body_file = dir / "upload.bin";
  req.content_type = "application/octet-stream";
  auto response = matrix::testing::run(io, http->send(req));
  EXPECT_EQ(response.status, 200u);
  ASSERT_EQ(server.requests().size(), 2u);
  // A second attempt that carried on from the first one's file position would show up here as an
  // empty or cut body.
  for (const auto& seen : server.requests()) {
    EXPECT_EQ(seen.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(seen.body.size(), content.size());
    EXPECT_TRUE(seen.body == content);
  }

  req.body_file = dir / "missing.bin";
  try {
    matrix::testing::run(io, http->send(req));
    // Unlike FAIL, this does not return from the test, so the directory is still removed at the
    // end.
    ADD_FAILURE() << "a missing body file was sent";
  } catch (const Error& e) {
    // The failure is local, hence the state kind and not network, and the request count stays at
    // 2.
    EXPECT_EQ(e.kind(), Error::Kind::state);
    EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos);
  }
  EXPECT_EQ(server.requests().size(), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace

#include "matrix/core/testing/test_certificate.hpp"

namespace {

TEST_F(HttpClientTest, TlsWithATrustedCertificateForTheHost) {
  // Covers both hosts used in the loop: an address is matched against the IP entry, a name against
  // the DNS entry.
  matrix::testing::TestCertificate cert("IP:127.0.0.1,DNS:localhost");
  auto server_tls = cert.server_context();
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, R"({"tls":true})"); }, server_tls.get());
  auto config = fast_config();
  config.extra_ca_file = cert.pem_path();
  auto http = client(config);
  // Both hosts lead to the same server but form different origins, so a connection verified for
  // one is not reused for the other.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HttpRequest req;
    req.url = Url::parse("https://" + host + ":" + std::to_string(server.port()));
    req.target = "/x";
    for (int i = 0; i < 2; ++i) {
      auto response = matrix::testing::run(io, http->send(req));
      EXPECT_EQ(response.body, R"({"tls":true})");
    }
  }
  // One connection per host name, each kept alive for the second request.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, TlsRefusesUntrustedOrMismatchedCertificatesWithoutRetrying) {
  matrix::testing::TestCertificate cert("DNS:other.example");
  auto server_tls = cert.server_context();
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); }, server_tls.get());
  HttpRequest req;
  req.url = Url::parse(server.url());
  req.target = "/x";
  // The first case fails on the chain, as nothing vouches for the certificate; the second accepts
  // the chain and fails on the name alone.
  struct Case {
    const char* name;
    bool trust;
  } cases[] = {{"not trusted", false}, {"trusted but for another name", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = fast_config();
    if (c.trust) config.extra_ca_file = cert.pem_path();
    auto http = client(config);
    // The server lives through both cases, so connections are counted as a difference.
    int before = server.connections();
    try {
      matrix::testing::run(io, http->send(req));
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::network);
      EXPECT_NE(std::string(e.what()).find("TLS handshake with"), std::string::npos) << e.what();
    }
    // A refused certificate is final, so one connection is made; with retries there could be up to
    // four. The request is not written before the handshake succeeds, which leaves the server's
    // log empty.
    EXPECT_EQ(server.connections() - before, 1);
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace

#include "runtime/executor.hpp"

namespace {

// The same on the application's runtime: aborting the task that awaits a request ends it at once,
// on a multi-threaded pool.
TEST(HttpClientOnRuntime, AbortingTheTaskStopsTheRequest) {
  MockHttpServer server([](const MockRequest& r) {
    auto reply = MockReply::json(200, "{}");
    if (r.target == "/slow") reply.delay = milliseconds(4000);
    return reply;
  });
  // Runs with the default configuration, whose limit of 60 s is far beyond this test's bounds, so
  // the time limit cannot be what ends the slow request.
  auto http = HttpClient::create(runtime::worker());
  HttpRequest fast;
  fast.url = Url::parse(server.url());
  fast.target = "/fast";
  HttpRequest slow = fast;
  slow.target = "/slow";
  // One request first, so the slow one runs on a pooled connection made by another task.
  EXPECT_EQ(runtime::block_on(http->send(fast)).status, 200u);

  std::atomic<bool> answered{false};
  auto started = std::chrono::steady_clock::now();
  auto task = runtime::spawn([http, slow, &answered]() -> net::awaitable<void> {
    co_await http->send(slow);
    answered = true;
  });
  while (server.requests().size() < 2) std::this_thread::sleep_for(milliseconds(5));
  // By now the server has logged the second request, so the abort hits a request that is waiting
  // for its answer and not one still to be sent.
  task.abort();
  // The task may end on another thread some time after abort(), so its end is polled for; the 10 s
  // bound turns a hang into a failure.
  while (!task.finished() && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(task.finished());
  // Stays false because the co_await leaves by exception, so the assignment after it is not
  // reached.
  EXPECT_FALSE(answered.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
}

}  // namespace
