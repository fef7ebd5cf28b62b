#pragma once
// A stand-in desktop notification service for tests: it owns org.freedesktop.Notifications on the
// session bus (the test's private one, from dbus-run-session) over a connection of its own, answers
// like a real service that reads markup in notification text, and records every notification it
// is asked to show. The CTest tests use it in-process; the real-window tests run it as the program
// stand_in_notifications, which writes what it is shown to a file.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

class StandInNotificationService {
 public:
  struct Shown {
    std::string app_name;
    std::string summary;
    std::string body;
    std::optional<std::string> sound_name;  // the "sound-name" hint
    bool suppress_sound = false;            // the "suppress-sound" hint
  };

  // Waits for the name while another owner holds it (up to two minutes). Throws
  // std::runtime_error when there is no session bus or the name never comes free. With
  // `record_to`, every notification is also appended to that file as one JSON line:
  // {"app", "summary", "body", "hints": {"sound-name"?, "suppress-sound"?}}.
  explicit StandInNotificationService(std::optional<std::filesystem::path> record_to = std::nullopt);
  ~StandInNotificationService();
  StandInNotificationService(const StandInNotificationService&) = delete;
  StandInNotificationService& operator=(const StandInNotificationService&) = delete;

  std::vector<Shown> shown() const;
  // The first notification shown from now on or before that `match` accepts, waiting up to `limit`.
  std::optional<Shown> wait_for(const std::function<bool(const Shown&)>& match, std::chrono::milliseconds limit) const;

  struct State;

 private:
  void stop();
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velto::testing
