/*
 * Checks the pages and the request classifier as plain values, then a running listener over real
 * loopback connections. In the connection tests an HTTP client plays the browser and the test
 * thread plays the sign-in. A redirect request stays open until answer() or stop(), so it runs on
 * a second thread while the test thread takes the query and then decides.
 */
#include "matrix/auth/loopback.hpp"

#include "matrix/core/error.hpp"
#include "matrix/core/http.hpp"
#include "runtime/executor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <future>

namespace {

using namespace matrix::auth;
using matrix::core::HttpClient;
using matrix::core::HttpRequest;
using matrix::core::HttpResponse;
using matrix::core::Method;
using matrix::core::Url;
namespace net = boost::asio;

// 404 is the page's size in bytes, not a status; an edit that changes the length has to change
// this number too.
TEST(LoopbackPages, SuccessPageIsTheFixedOne) {
  EXPECT_EQ(loopback_success_page.size(), 404u);
  EXPECT_NE(loopback_success_page.find("<title>Velto</title>"), std::string_view::npos);
  EXPECT_NE(loopback_success_page.find("return to Velto."), std::string_view::npos);
  EXPECT_EQ(loopback_success_page.back(), '>');
  EXPECT_EQ(loopback_failure_page.find("signed in"), std::string_view::npos);
}

// One of the three names is enough, and the path plays no part, as /callback shows. Names must
// match whole: codex does not count as code. The method outranks the query, so a POST with a code
// is still refused.
TEST(LoopbackDecisions, OnlyTheServersRedirectIsTakenForOne) {
  using Kind = LoopbackDecision::Kind;
  struct Case {
    const char* method;
    const char* target;
    Kind kind;
    const char* query;
  } cases[] = {
      {"GET", "/?code=a&state=b", Kind::redirect, "code=a&state=b"},
      {"HEAD", "/callback?error=access_denied&state=b", Kind::redirect, "error=access_denied&state=b"},
      {"GET", "/?state=b", Kind::redirect, "state=b"},
      {"GET", "/", Kind::ignored, ""},
      {"GET", "/favicon.ico", Kind::ignored, ""},
      {"GET", "/?", Kind::ignored, ""},
      {"GET", "/?probe=1&codex=2", Kind::ignored, ""},
      {"POST", "/?code=a&state=b", Kind::method_not_allowed, ""},
      {"OPTIONS", "/", Kind::method_not_allowed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto d = decide_loopback_request(c.method, c.target);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.query, c.query);
  }
}

class LoopbackTest : public ::testing::Test {
 protected:
  HttpResponse get(const std::string& base, const std::string& target, Method method = Method::get) {
    return runtime::block_on(send(base, target, method));
  }
  // The lambda copies both strings because the thread can outlive the caller's temporaries. The
  // future from std::async waits in its destructor, so a test cannot leave the scope while its
  // request is open.
  std::future<HttpResponse> get_later(const std::string& base, const std::string& target) {
    return std::async(std::launch::async, [=, this] { return get(base, target); });
  }
  // Takes its strings by value so that they live in the coroutine across the send.
  runtime::awaitable<HttpResponse> send(std::string base, std::string target, Method method) {
    HttpRequest request;
    request.method = method;
    request.url = Url::parse(base);
    request.target = target;
    // A resend would reach the listener as another request, so each call makes a single attempt.
    request.repeat = matrix::core::Repeat::never;
    request.max_retries = 0;
    co_return co_await http->send(std::move(request));
  }
  std::optional<std::string> redirect(LoopbackListener& listener) {
    return runtime::block_on(listener.next_redirect());
  }
  std::shared_ptr<HttpClient> http = HttpClient::create(runtime::worker());
};

TEST_F(LoopbackTest, ProbesAreIgnoredAndTheRedirectIsAnsweredOnlyOnceDecided) {
  auto listener = LoopbackListener::start(runtime::worker());
  const auto uri = listener->redirect_uri();
  ASSERT_EQ(uri.rfind("http://127.0.0.1:", 0), 0u) << uri;
  auto port = Url::parse(uri).port;
  EXPECT_GE(port, 20000);
  EXPECT_LT(port, 30000);

  // Another local program probing the port: answered, and the sign-in keeps waiting.
  EXPECT_EQ(get(uri, "/").status, 404u);
  EXPECT_EQ(get(uri, "/?hello=1").status, 404u);
  EXPECT_EQ(get(uri, "/?code=x&state=y", Method::post).status, 405u);

  // A plain get() would block here, because the redirect gets no response before answer().
  auto browser = get_later(uri, "/?code=abc&state=S");
  EXPECT_EQ(redirect(*listener), "code=abc&state=S");
  // The browser has no answer until the sign-in has one.
  EXPECT_EQ(browser.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // This request may arrive before or after answer(); either way it must get the success page.
  auto reload = get_later(uri, "/?code=abc&state=S");
  listener->answer(true);
  auto page = browser.get();
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, loopback_success_page);
  EXPECT_EQ(reload.get().body, loopback_success_page);

  auto head = get(uri, "/?code=abc&state=S", Method::head);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(loopback_success_page.size()));
}

TEST_F(LoopbackTest, AFailedSignInAndAStoppedListenerShowTheFailurePage) {
  {
    auto listener = LoopbackListener::start(runtime::worker());
    auto browser = get_later(listener->redirect_uri(), "/?error=access_denied&state=S");
    EXPECT_EQ(redirect(*listener), "error=access_denied&state=S");
    listener->answer(false);
    EXPECT_EQ(browser.get().body, loopback_failure_page);
  }
  {
    auto listener = LoopbackListener::start(runtime::worker());
    auto browser = get_later(listener->redirect_uri(), "/?code=abc&state=S");
    EXPECT_EQ(redirect(*listener), "code=abc&state=S");
    // Dropping the only reference runs the destructor, which has to release the held request for
    // browser.get() to return the page.
    listener.reset();  // the sign-in ended without a word
    EXPECT_EQ(browser.get().body, loopback_failure_page);
  }
  auto listener = LoopbackListener::start(runtime::worker());
  // Stopping first means next_redirect() has to report nullopt instead of waiting for a browser.
  listener->stop();
  EXPECT_EQ(redirect(*listener), std::nullopt);
}

TEST_F(LoopbackTest, BindingFallsBackToIpv6ThenToNewPortsAndGivesUp) {
  // Hold 127.0.0.1 on a port the listener is told to use.
  net::io_context io;
  // Port 0 lets the system choose a free port, which stays occupied until this acceptor goes out
  // of scope at the end of the test.
  net::ip::tcp::acceptor taken(io, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();

  boost::system::error_code ec;
  net::ip::tcp::acceptor v6(io);
  v6.open(net::ip::tcp::v6(), ec);
  if (!ec) v6.bind({net::ip::make_address("::1"), 0}, ec);
  // Read before close(), which overwrites ec.
  const bool have_v6 = !ec;
  v6.close(ec);
  if (have_v6) {
    LoopbackListener::Options options;
    options.next_port = [&] { return port; };
    auto listener = LoopbackListener::start(runtime::worker(), options);
    EXPECT_EQ(listener->redirect_uri(), "http://[::1]:" + std::to_string(port) + "/");
  }

  // 127.0.0.1 only, and always the taken port: ten tries, then the last bind error.
  LoopbackListener::Options options;
  options.addresses = {"127.0.0.1"};
  int tries = 0;
  // With a single address each try draws once and fails once, so the count must equal the default
  // of Options::tries.
  options.next_port = [&] {
    ++tries;
    return port;
  };
  try {
    LoopbackListener::start(runtime::worker(), options);
    FAIL();
  } catch (const matrix::Error& e) {
    // 98 is EADDRINUSE on Linux.
    EXPECT_NE(std::string(e.what()).find("(os error 98)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(tries, 10);

  // A new port is drawn when the first is taken.
  std::vector<std::uint16_t> ports = {port, 0};
  // The second draw, 0, again means any free port. There is no third value, so the listener has to
  // bind on the second try.
  options.next_port = [&] {
    auto p = ports.front();
    ports.erase(ports.begin());
    return p;
  };
  auto listener = LoopbackListener::start(runtime::worker(), options);
  EXPECT_NE(Url::parse(listener->redirect_uri()).port, port);
}

}  // namespace
