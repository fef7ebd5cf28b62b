#include "src/rooms/room_summary.hpp"

#include "matrix/push/room_mode.hpp"
#include "matrix/roomlist/room_names.hpp"
#include "src/media/media_key.hpp"
#include "matrix/timeline/event_content.hpp"
#include "src/model/preview.hpp"
#include "src/rooms/room_fields.hpp"

namespace velto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using matrix::store::Membership;

using rooms::has_tag;
using rooms::or_null;

}  // namespace

std::optional<std::string> event_preview_text(const json& event) {
  if (!event.is_object()) return std::nullopt;
  return item_preview_text(matrix::timeline::parse_event_content(event));
}

std::pair<std::optional<std::string>, std::uint64_t> room_preview(const matrix::store::RoomInfo& room,
                                                                  std::string_view own_user_id, bool is_dm) {
  const auto& latest = room.latest_event;
  if (room.membership == Membership::invited) return {"Invitation", latest ? latest->ts : 0};
  if (!latest) return {std::nullopt, 0};
  auto text = event_preview_text(latest->event());
  if (!text) return {std::nullopt, latest->ts};
  const bool own = latest->sender == own_user_id;
  if (is_dm && !own) return {*text, latest->ts};
  const std::string label = own ? "You" : latest->sender_name && !latest->sender_name->empty() ? *latest->sender_name
                                                                                                 : latest->sender;
  return {label + ": " + *text, latest->ts};
}

RoomSummary build_room_summary(const matrix::store::RoomInfo& room, const SummarySources& sources) {
  RoomSummary s;
  s.id = room.room_id;
  s.name = matrix::roomlist::display_name(room, sources.own_user_id);
  s.is_dm = room.is_dm || room.direct;
  std::tie(s.preview, s.ts) = room_preview(room, sources.own_user_id, s.is_dm);
  if (auto mode = matrix::push::user_defined_mode(sources.push_rules, room.room_id))
    s.mode = matrix::push::mode_word(*mode);
  s.avatar = avatar_media_key(room.avatar);
  s.is_invite = room.membership == Membership::invited;
  s.is_space = room.room_type == "m.space";
  s.encrypted = room.encrypted;
  s.unread = room.notification_count;
  s.unread_messages = room.unread_messages;
  s.mentions = room.highlight_count;
  s.marked_unread = room.marked_unread;
  s.favourite = has_tag(room, "m.favourite");
  s.low_priority = has_tag(room, "m.lowpriority");
  s.has_call = !room.call_members.empty();
  if (sources.top_level_spaces)
    for (const std::string& id : sources.top_level_spaces(room.room_id)) s.spaces.push_back(id);
  s.topic = room.topic;
  return s;
}

ordered_json room_summary_json(const RoomSummary& s) {
  ordered_json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["avatar"] = or_null(s.avatar);
  j["isDm"] = s.is_dm;
  j["isInvite"] = s.is_invite;
  j["isSpace"] = s.is_space;
  j["encrypted"] = s.encrypted;
  j["unread"] = s.unread;
  j["unreadMessages"] = s.unread_messages;
  j["mentions"] = s.mentions;
  j["markedUnread"] = s.marked_unread;
  j["favourite"] = s.favourite;
  j["lowPriority"] = s.low_priority;
  j["mode"] = or_null(s.mode);
  j["hasCall"] = s.has_call;
  j["spaces"] = s.spaces;
  j["topic"] = or_null(s.topic);
  j["preview"] = or_null(s.preview);
  j["ts"] = s.ts;
  return j;
}

}  // namespace velto
