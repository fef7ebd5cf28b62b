/*
 * Tests the producer-fed stream from the reading side. One helper drains a stream and turns a read
 * failure into an exception, while another builds producers that give a set number of chunks and
 * can count them. With these the tests check that large chunks arrive whole, that a throwing
 * producer shortens the body without a read error, and that dropping the stream stops the pulling.
 */
#include "shell/gtk/producer_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace shell::gtk {
namespace {

std::string read_all(GInputStream* stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error(text);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Hands out `count` chunks of `size` bytes, each filled with its own index.
std::function<std::optional<std::string>()> chunks(int count, std::size_t size, std::atomic<int>* made = nullptr) {
  // The position sits behind a shared pointer because the lambda's call operator is const and
  // std::function copies its callable; copies go on from the same position.
  auto next = std::make_shared<int>(0);
  return [=]() -> std::optional<std::string> {
    if (*next == count) return std::nullopt;
    if (made) ++*made;
    return std::string(size, static_cast<char>('a' + (*next)++));
  };
}

TEST(ProducerStream, CarriesEveryChunkInOrder) {
  // A read takes at most 4096 bytes, so a chunk of 300000 bytes is put together from at least 74
  // reads.
  GInputStream* stream = stream_from_producer(chunks(5, 300000));
  ASSERT_NE(stream, nullptr);
  std::string expected;
  for (char c : std::string("abcde")) expected += std::string(300000, c);
  EXPECT_TRUE(read_all(stream) == expected);
  g_object_unref(stream);
}

TEST(ProducerStream, AFailingProducerCutsTheBodyShort) {
  auto calls = std::make_shared<int>(0);
  GInputStream* stream = stream_from_producer([calls]() -> std::optional<std::string> {
    // Calls 0 and 1 give 1000 bytes each and the third throws, hence the 2000 bytes expected
    // below.
    if ((*calls)++ == 2) throw std::runtime_error("the hash does not match");
    return std::string(1000, 'x');
  });
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_all(stream).size(), 2000u);
  g_object_unref(stream);
}

TEST(ProducerStream, AReaderThatGoesAwayStopsTheProducerWithoutKillingTheProcess) {
  std::atomic<int> made{0};
  const int total = 1000;  // far more than the socket buffers hold
  GInputStream* stream = stream_from_producer(chunks(total, 1 << 16, &made));
  ASSERT_NE(stream, nullptr);
  char buffer[16];
  EXPECT_GT(g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr), 0);
  g_object_unref(stream);  // closes the reading end
  // The sender gets EPIPE (no SIGPIPE: the test would die) and stops pulling.
  int seen = -1;
  // Waits until two looks 20 ms apart see the same count, for about 4 seconds at most.
  for (int i = 0; i < 200 && seen != made.load(); ++i) {
    seen = made.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(made.load(), total);
}

}  // namespace
}  // namespace shell::gtk
