/*
 * Answers questions about a timeline item from the alternatives its origin and content variants
 * hold. Ownership is settled first, and editability builds on it.
 */
#include "matrix/timeline/item.hpp"

namespace matrix::timeline {

bool is_own(const EventTimelineItem& item) {
  if (const auto* remote = std::get_if<RemoteEvent>(&item.origin)) return remote->is_own;
  return true;
}

std::optional<std::string> event_id(const EventTimelineItem& item) {
  if (const auto* remote = std::get_if<RemoteEvent>(&item.origin)) return remote->event_id;
  // Origin has just two alternatives, so an item that is not remote must hold a LocalEcho.
  const auto& echo = std::get<LocalEcho>(item.origin);
  if (const auto* sent = std::get_if<Sent>(&echo.send_state)) return sent->event_id;
  return std::nullopt;
}

bool is_editable(const EventTimelineItem& item) {
  if (!is_own(item)) return false;
  const auto* msg_like = std::get_if<MsgLikeContent>(&item.content);
  if (!msg_like) return false;
  if (const auto* message = std::get_if<Message>(&msg_like->kind)) {
    // The choice is made by type alone. Notices, locations, server notices, verification requests
    // and unknown types give false, as would a newly added type until it is listed here.
    return std::visit(
        [](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          return std::is_same_v<T, TextMessage> || std::is_same_v<T, EmoteMessage> ||
                 std::is_same_v<T, AudioMessage> || std::is_same_v<T, FileMessage> ||
                 std::is_same_v<T, GalleryMessage> || std::is_same_v<T, ImageMessage> ||
                 std::is_same_v<T, VideoMessage>;
        },
        message->msgtype);
  }
  // An answer entry whose voter list is empty does not count as a response.
  if (const auto* poll = std::get_if<Poll>(&msg_like->kind)) return !poll->has_responses() && !poll->end_time;
  return false;
}

}  // namespace matrix::timeline
