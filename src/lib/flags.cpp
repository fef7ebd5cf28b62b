/*
 * Holds the process-wide flags and applies the page's notification settings to them.
 */
#include "src/lib/flags.hpp"

namespace velto {

std::atomic<bool> quit_flag{false};

NotificationFlags& notification_flags() {
  static NotificationFlags flags;
  return flags;
}

void set_notifications_enabled(const Payload& payload, NotificationFlags& flags) {
  constexpr std::string_view command = "set_notifications_enabled";
  bool enabled = read_bool_arg(command, "enabled", payload);
  std::optional<bool> sound = read_optional_bool_arg(command, "sound", payload);
  // Relaxed order is enough, since no other data is published through these flags.
  flags.enabled.store(enabled, std::memory_order_relaxed);
  // Absent or null keeps the stored value.
  if (sound) flags.sound.store(*sound, std::memory_order_relaxed);
}

}  // namespace velto
