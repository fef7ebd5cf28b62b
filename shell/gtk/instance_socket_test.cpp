/*
 * Checks the message format on its own, then a real hand-over between two threads of one process.
 * hand_over blocks until it is answered, while the listener answers only from the main context, so
 * the call runs on a second thread and the test thread turns the loop.
 */
#include "shell/gtk/instance_socket.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using shell::gtk::InstanceSocket;

TEST(InstanceSocket, MessageRoundTripAndMalformedInput) {
  std::vector<std::string> args{"/usr/bin/velto", "--x", "matrix:r/room:example.org", "quote\"and\nnewline"};
  auto line = InstanceSocket::encode(args, "/home/u");
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the arguments hold
  std::vector<std::string> got;
  std::string cwd;
  // The newline is cut off because the listener's line reader also strips it before decode sees
  // the text.
  ASSERT_TRUE(InstanceSocket::decode(line.substr(0, line.size() - 1), got, cwd));
  EXPECT_EQ(got, args);
  EXPECT_EQ(cwd, "/home/u");
  for (const char* bad : {"", "{}", "[]", R"({"args": "x", "cwd": "/"})", R"({"args": [1], "cwd": "/"})",
                          R"({"args": [], "cwd": 5})", "not json"})
    EXPECT_FALSE(InstanceSocket::decode(bad, got, cwd)) << bad;
}

TEST(InstanceSocket, LaterLaunchHandsItsArgumentsToTheListener) {
  auto dir = std::filesystem::temp_directory_path() / ("velto-sock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "instance.sock";

  EXPECT_FALSE(InstanceSocket::hand_over(path, {"velto"}, "/"));  // nobody listens yet

  std::vector<std::string> received;
  std::string received_cwd;
  InstanceSocket listener(path, [&](std::vector<std::string> a, std::string c) {
    received = std::move(a);
    received_cwd = std::move(c);
  });
  // Has to come before the thread starts: a failed ASSERT returns at once, and destroying a thread
  // that isn't joined ends the program.
  ASSERT_TRUE(listener.listening());

  std::atomic<int> result{-1};
  std::thread later([&] { result = InstanceSocket::hand_over(path, {"velto", "matrix:u/a:b"}, "/tmp") ? 1 : 0; });
  auto deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  // Waits for both, since the listener acknowledges before it runs the handler and result can turn
  // 1 while received is still empty.
  while ((result.load() < 0 || received.empty()) && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  later.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(received, (std::vector<std::string>{"velto", "matrix:u/a:b"}));
  EXPECT_EQ(received_cwd, "/tmp");
  std::filesystem::remove_all(dir);
}

}  // namespace
