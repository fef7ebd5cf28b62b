/*
 * Runs the asynchronous body opening against a real main loop, since that is where the answers are
 * delivered. Each test starts a request and then turns the loop by hand until its callback has
 * stored the answer. A FIFO with a late writer shows that the loop stays free while a file is
 * being opened; the other test covers the file, in-memory and missing-file cases.
 */
#include "shell/gtk/scheme_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using shell::SchemeResponse;
using shell::gtk::SchemeBody;

// Turns the default main context without blocking and sleeps 1 ms when nothing was ready. The
// condition is tested before the deadline, so one that already holds succeeds even with a timeout
// of 0.
bool spin_until(const std::function<bool()>& pred, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// A read error ends the loop just as the end of the stream does, so it shows up as a text that is
// too short.
std::string read_all(GInputStream* stream) {
  std::string out;
  char buffer[256];
  gssize n;
  while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0) out.append(buffer, n);
  return out;
}

struct Answer {
  SchemeResponse response;
  SchemeBody body;
};

class SchemeBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("velto-scheme-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Prepares `r` and runs the main loop until its answer arrives.
  std::optional<Answer> answer_of(SchemeResponse r) {
    std::optional<Answer> answer;
    shell::gtk::prepare_scheme_answer(std::move(r), [&](SchemeResponse resp, SchemeBody body) {
      answer = Answer{std::move(resp), std::move(body)};
    });
    EXPECT_TRUE(spin_until([&] { return answer.has_value(); }));
    return answer;
  }

  std::filesystem::path dir;
};

TEST_F(SchemeBodyTest, ACachedFileIsOpenedWhileTheMainLoopRuns) {
  // A FIFO stands for a disk that is slow to answer: opening it waits until a writer comes.
  const auto fifo = dir / "slow";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // The delay leaves the main loop half a second in which the reader's open can't finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "cached bytes", 12), 12);
    ::close(fd);
  });

  std::optional<Answer> answer;
  SchemeResponse r;
  r.file = fifo;
  r.content_type = "image/png";
  shell::gtk::prepare_scheme_answer(std::move(r), [&](SchemeResponse resp, SchemeBody body) {
    answer = Answer{std::move(resp), std::move(body)};
  });
  bool ticked = false;
  // The idle callback runs only when the main loop is free to turn, so it would be held up if the
  // FIFO were opened on this thread.
  g_idle_add(+[](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }, &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }));
  EXPECT_FALSE(answer) << "the file was opened before the main loop could run";

  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  writer.join();
  ASSERT_TRUE(answer->body.stream) << answer->body.error_text;
  EXPECT_EQ(answer->response.content_type, "image/png");
  EXPECT_EQ(read_all(answer->body.stream.get()), "cached bytes");
}

TEST_F(SchemeBodyTest, BodiesOfEachKindAndAMissingFile) {
  const auto file = dir / "cached";
  std::ofstream(file) << "on disk";
  SchemeResponse from_file;
  from_file.file = file;
  auto a = answer_of(from_file);
  ASSERT_TRUE(a && a->body.stream);
  // The length comes from the file's size: "on disk" is 7 bytes.
  EXPECT_EQ(a->body.length, 7);
  EXPECT_EQ(read_all(a->body.stream.get()), "on disk");

  SchemeResponse in_memory;
  in_memory.body = "in memory";
  auto b = answer_of(in_memory);
  ASSERT_TRUE(b && b->body.stream);
  EXPECT_EQ(b->body.length, 9);
  EXPECT_EQ(read_all(b->body.stream.get()), "in memory");

  SchemeResponse missing;
  missing.file = dir / "gone";
  auto c = answer_of(missing);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->body.stream);
  // The code from g_file_read is passed through unchanged because it belongs to the G_IO_ERROR
  // domain.
  EXPECT_EQ(c->body.error_code, G_IO_ERROR_NOT_FOUND);
  EXPECT_FALSE(c->body.error_text.empty());
}

}  // namespace
