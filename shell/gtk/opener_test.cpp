#include "shell/gtk/opener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace {

bool spin_until(const std::function<bool()>& pred, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Without a session bus (the single instance then runs over its socket) showing the log folder
// still answers: through the folder's default handler, whatever it reports.
TEST(ShowFolder, WithoutASessionBusStillAnswers) {
  auto dir = std::filesystem::temp_directory_path() / ("velto-opener-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
  bool answered = false;
  std::optional<std::string> outcome;
  shell::gtk::show_folder(nullptr, uri, [&](std::optional<std::string> error) {
    answered = true;
    outcome = std::move(error);
  });
  g_free(uri);
  EXPECT_TRUE(spin_until([&] { return answered; })) << "open_logs would never answer";
  if (outcome) {
    EXPECT_FALSE(outcome->empty());  // a failure comes with its text
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
