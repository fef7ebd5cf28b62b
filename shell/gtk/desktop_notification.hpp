#pragma once
// Desktop notifications through the notification service on the session bus (libnotify). Every
// notification the program shows, its own and the page's, passes through here, and this is the
// one place where their text is made safe for services that read markup.
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace shell::gtk {

// The summary and body as the service is to get them. Both come from other people (display
// names, room names, messages): a service that interprets markup gets them escaped, so that
// "<b>" or "<a href=...>" in a name shows as typed instead of styling or linking.
struct NotificationText {
  std::string summary;
  std::string body;
  friend bool operator==(const NotificationText&, const NotificationText&) = default;
};
NotificationText notification_text(const Notification& notification, bool service_reads_markup);

// Shows one notification; nullopt when the service took it, else the error's text. Talks to the
// service synchronously: call it off the main thread.
std::optional<std::string> show_desktop_notification(const std::string& app_name, const Notification& notification);

}  // namespace shell::gtk
