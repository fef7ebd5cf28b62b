/*
 * Turns one event and the facts gathered about it into a desktop notification, or into nothing.
 * compose_notification rules out events by the switches, focus and sender first, then asks
 * preview_of for the text and picks the layout for a direct chat or a group. The room helpers
 * below supply the facts and are called beforehand by the caller.
 */
#include "src/notify/notification.hpp"

#include "matrix/room/members.hpp"
#include "matrix/roomlist/room_names.hpp"
#include "matrix/timeline/event_content.hpp"
#include "src/model/preview.hpp"

namespace velto {
namespace {

using nlohmann::json;

// Gives null for a missing key or a value that is not a string, so malformed events are passed
// over without an exception. The pointer refers into object and is valid only while that lives
// unchanged.
const std::string* text_at(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The one-line text an event shows in a notification, or none for events that raise nothing.
std::optional<std::string> preview_of(const json& event) {
  const std::string* type = text_at(event, "type");
  // The presence of the key decides, as a state event may have an empty state_key.
  if (!type || event.contains("state_key")) return std::nullopt;
  if (*type == "m.room.encrypted") return std::string(kUndecryptableNotice);
  if (*type != "m.room.message" || matrix::timeline::is_server_redacted(event)) return std::nullopt;
  auto content = event.find("content");
  if (content == event.end() || !content->is_object()) return std::nullopt;
  return message_preview_text(matrix::timeline::parse_message_type(*content));
}

}  // namespace

std::optional<shell::Notification> compose_notification(const json& event, const NotificationFacts& facts) {
  if (!facts.enabled || facts.focused || !event.is_object()) return std::nullopt;
  const std::string* sender = text_at(event, "sender");
  // An event without a sender raises nothing, since it could be neither attributed nor told from
  // the user's own.
  if (!sender || *sender == facts.own_user_id) return std::nullopt;
  auto preview = preview_of(event);
  if (!preview) return std::nullopt;
  shell::Notification n;
  n.sound = facts.sound;
  if (facts.direct) {
    n.title = facts.sender_name;
    n.body = std::move(*preview);
  } else {
    n.title = facts.room_title;
    n.body = facts.sender_name + ": " + *preview;
  }
  return n;
}

std::string notification_room_title(const matrix::push::NotificationRoom& room) {
  return matrix::roomlist::display_name(room.info, room.own_user_id);
}

std::string notification_sender_name(const matrix::push::NotificationRoom& room, const std::string& sender) {
  auto member = matrix::room::member(room.state, sender);
  // Falls back to the id both for an unknown member and for one without a display name.
  return member && member->display_name ? *member->display_name : sender;
}

bool notification_room_is_direct(const matrix::push::NotificationRoom& room) {
  return room.info.is_dm || room.info.direct;
}

}  // namespace velto
