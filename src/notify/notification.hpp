#pragma once
// What one notifying event shows on the desktop: whether anything at all, and the title, body and
// sound of it. Decided here from facts read beforehand; src/notify/notify_message carries it out.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "matrix/push/notification_service.hpp"
#include "shell/shell.hpp"

namespace velto {

// What the decision reads besides the event.
struct NotificationFacts {
  bool enabled = true;   // the user's switch for desktop notifications
  bool focused = false;  // the main window has the input focus
  bool sound = true;     // the user's switch for their sound
  std::string own_user_id;
  std::string room_title;
  std::string sender_name;
  bool direct = false;
};

inline constexpr const char* kUndecryptableNotice = "🔒 New encrypted message";

// The notification an event the push rules flagged raises, or none: nothing while notifications
// are off or the window has the focus, nothing for the user's own events (those sent from other
// devices too), and nothing but for messages that are not redacted and for encrypted events that
// could not be decrypted. A direct chat is titled with the sender's name and shows the preview; a
// group room is titled with the room's title and shows "sender: preview".
std::optional<shell::Notification> compose_notification(const nlohmann::json& event, const NotificationFacts& facts);

// The room's title as notifications show it: its display name (the room id while none is known).
std::string notification_room_title(const matrix::push::NotificationRoom& room);
// The sender's display name in the room, or the user id when the member has none.
std::string notification_sender_name(const matrix::push::NotificationRoom& room, const std::string& sender);
// Whether the room is a direct chat, by the server's view or the account's direct-chat list.
bool notification_room_is_direct(const matrix::push::NotificationRoom& room);

}  // namespace velto
