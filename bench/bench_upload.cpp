// Stages a file of M MiB (default 200) for an encrypted room, chunk by chunk, and prints the
// throughput and how much the process's peak memory grew meanwhile. With VELTO_TEST_HOMESERVER set
// (and a server accepting that size), it also uploads the staged copy, streamed from disk, and
// prints the same for the upload.
//   bench_upload [MiB]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/media/upload.hpp"
#include "runtime/executor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 200;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: bench_upload [MiB]\n");
    return 2;
  }
  const auto dir = fs::temp_directory_path() / ("velto-bench-upload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream out(dir / "source.bin", std::ios::binary);
    for (long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const double megabytes = static_cast<double>(mib);

  long before = peak_rss_kib();
  auto start = Clock::now();
  auto staged = matrix::media::stage_upload({dir / "source.bin", nullptr}, "source.bin", "application/octet-stream",
                                            true, dir / "uploads", matrix::crypto::system_random());
  double took = seconds_since(start);
  std::printf("stage %ld MiB encrypted: %.2f s, %.0f MiB/s, peak memory +%ld KiB\n", mib, took, megabytes / took,
              peak_rss_kib() - before);

  if (auto hs = matrix::testing::test_homeserver()) {
    auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(*hs));
    auto user = runtime::block_on(matrix::testing::register_user(client->http(), client->homeserver(), "bench", true));
    client->restore_session({matrix::UserId::parse(user.user_id), matrix::DeviceId::parse(user.device_id),
                             user.access_token, std::nullopt});
    before = peak_rss_kib();
    start = Clock::now();
    try {
      auto uri = runtime::block_on(matrix::media::upload_staged(client, staged));
      took = seconds_since(start);
      std::printf("upload %ld MiB streamed: %.2f s, %.0f MiB/s, peak memory +%ld KiB (%s)\n", mib, took,
                  megabytes / took, peak_rss_kib() - before, uri.c_str());
    } catch (const std::exception& e) {
      std::printf("upload refused: %s\n", e.what());
    }
  }
  fs::remove_all(dir);
  return 0;
}
