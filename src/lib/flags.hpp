#pragma once
// Process-wide switches shared between the main thread and the runtime's workers.
#include <atomic>

#include "src/lib/args.hpp"

namespace velto {

// Desktop notifications for new messages: whether to show them and whether to ask for a sound.
// Both start true every run; the page sends its stored preferences when its main view starts.
struct NotificationFlags {
  std::atomic<bool> enabled{true};
  std::atomic<bool> sound{true};
};
NotificationFlags& notification_flags();

// Set once, just before the program asks the shell to exit; while clear, closing the main window
// only hides it.
extern std::atomic<bool> quit_flag;

// The inline command `set_notifications_enabled` {enabled: boolean, sound?: boolean}: reads both
// arguments before storing either, so a bad `sound` changes nothing. Throws ArgError.
void set_notifications_enabled(const Payload& payload, NotificationFlags& flags = notification_flags());

}  // namespace velto
