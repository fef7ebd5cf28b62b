// Fetches one large answer (default 5 MB, the size of a first sync of about 1,000 rooms) from a
// local HTTP server many times through the library's HTTP client and prints, per answer, the
// wall time, the CPU time of the whole process and how often its threads waited: once with
// the read buffer left to grow by itself (as the client read before) and once with 64 KiB.
//   bench_http_read [megabytes] [rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "matrix/core/http.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "runtime/executor.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// A body shaped like a sync answer: many small JSON objects.
std::string make_body(std::size_t bytes) {
  std::string body = "{\"pos\":\"1\",\"rooms\":{";
  for (int i = 0; body.size() < bytes; ++i) {
    if (i) body += ',';
    body += "\"!room" + std::to_string(i) +
            ":bench.example\":{\"timeline\":[{\"type\":\"m.room.message\",\"sender\":\"@user:bench.example\","
            "\"content\":{\"msgtype\":\"m.text\",\"body\":\"A message of an ordinary length\"}}]}";
  }
  return body + "}}";
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times a thread of the process gave up the processor to wait (for the socket, for a lock): each
// small read is one more wake-up of the client's worker.
long waits() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string body = make_body(megabytes * 1000 * 1000);
  bool chunked = false;
  matrix::testing::MockHttpServer server([&](const matrix::testing::MockRequest&) {
    auto reply = matrix::testing::MockReply::json(200, body);
    reply.chunked = chunked;
    return reply;
  });
  std::printf("answer of %.1f MB, %d rounds each\n", static_cast<double>(body.size()) / 1e6, rounds);
  // 0: the buffer left to grow by itself, as the client read before it kept a buffer.
  for (auto [read_buffer, in_chunks] : {std::pair{std::size_t{0}, false}, std::pair{std::size_t{64 * 1024}, false},
                                        std::pair{std::size_t{64 * 1024}, true}}) {
    chunked = in_chunks;
    matrix::core::HttpConfig config;
    config.body_limit = body.size() * 2;
    config.read_buffer = read_buffer;
    auto http = matrix::core::HttpClient::create(runtime::worker(), config);
    matrix::core::HttpRequest request;
    request.url = matrix::core::Url::parse(server.url());
    request.target = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";

    // One warm-up round opens the kept-alive connection.
    if (runtime::block_on(http->send(request)).body.size() != body.size()) return 1;
    const double cpu0 = cpu_seconds();
    const long waits0 = waits();
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
      if (runtime::block_on(http->send(request)).body.size() != body.size()) return 1;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const long switches = waits() - waits0;
    std::printf("read buffer %6zu bytes%s: %7.1f ms wall, %7.1f ms CPU (client and server), %6ld waits per answer\n",
                read_buffer, in_chunks ? ", chunked" : "", wall * 1000 / rounds, cpu * 1000 / rounds, switches / rounds);
  }
  return 0;
}
