#pragma once
// The records the page draws for the items of a conversation view, built from the timeline's items,
// and their JSON form (objects with keys in ascending order; absent values are null, never missing).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/timeline/item.hpp"
#include "src/media/media_key.hpp"
#include "src/model/message_body.hpp"

namespace velto {

// Senders listed per reaction key and readers listed per message.
inline constexpr std::size_t kReactionSendersShown = 10;
inline constexpr std::size_t kReadersShown = 8;

struct ReactionGroup {
  std::string key;
  std::uint64_t count = 0;
  bool mine = false;
  std::vector<std::string> senders;
};

struct ReadByUser {
  std::string user_id;
  std::optional<MediaKey> avatar;  // readers' profiles are not looked up
  std::string name;                // localpart of the user id
};

struct ReplyPreview {
  std::string event_id;
  std::optional<std::string> sender;  // null until the replied-to event is loaded
  std::optional<std::string> text;
};

struct ThreadBadge {
  std::uint32_t count = 0;
  std::optional<std::string> latest_sender;  // null until the latest reply is loaded
  std::optional<std::string> latest_text;
};

struct MessageItem {
  std::string id;
  std::optional<std::string> event_id;
  std::string sender;
  std::string sender_name;
  std::optional<MediaKey> sender_avatar;
  bool is_own = false;
  std::uint64_t ts = 0;
  MessageBody body;
  std::vector<ReactionGroup> reactions;
  std::optional<ReplyPreview> reply_to;
  std::optional<ThreadBadge> thread;
  bool in_thread = false;
  bool edited = false;
  bool editable = false;
  bool highlight = false;
  std::vector<ReadByUser> read_by;
  std::string status;  // "sending", "failed" or "sent"
  std::optional<std::string> plain;
};

struct StateItem {
  std::string id;
  std::string text;
  std::uint64_t ts = 0;
  std::string sender;
  bool membership = false;
};

struct DayItem {
  std::string id;
  std::uint64_t ts = 0;
};

struct ReadMarkerItem {
  std::string id;
};

struct StartItem {
  std::string id;
};

using TimelineItem = std::variant<MessageItem, StateItem, DayItem, ReadMarkerItem, StartItem>;

// The record of one timeline item, or none when the item is not shown (unknown or unparsable
// events, state changes without a sentence).
std::optional<TimelineItem> build_timeline_item(std::string_view own_user_id, const matrix::timeline::TimelineItem& item);

// The same, deciding whether a live-location share is still live at `now_ms`.
std::optional<TimelineItem> build_timeline_item(std::string_view own_user_id, const matrix::timeline::TimelineItem& item,
                                                std::uint64_t now_ms);

nlohmann::json timeline_item_json(const TimelineItem& item);

// The localpart of a user id: the text between the leading "@" and the first ":".
std::string user_localpart(std::string_view user_id);

}  // namespace velto
