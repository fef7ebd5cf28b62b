/*
 * Turns a cached room record into a room list row and writes that row as JSON. build_room_summary
 * fills the struct, leaving mode, call and spaces to fill_outside. Three helpers then write the
 * keys in runs, which room_summary_json joins as an object and room_summary_text as text. The
 * middle run stands apart so that summary_outside_text can make it alone, in the same form, to
 * replace that stretch of a text made earlier.
 */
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

// The order of the checks matters: an invitation shows its fixed text whether or not there is an
// event, and an event without preview text still gives its time. For "Hi" from Bob the result is
// "Bob: Hi" in a group and "Hi" in a direct chat; the user's own message is "You: Hi" in both.
std::pair<std::optional<std::string>, std::uint64_t> room_preview(const matrix::store::RoomInfo& room,
                                                                  std::string_view own_user_id, bool is_dm) {
  const auto& latest = room.latest_event;
  if (room.membership == Membership::invited) return {"Invitation", latest ? latest->ts : 0};
  if (!latest) return {std::nullopt, 0};
  auto text = event_preview_text(latest->event());
  if (!text) return {std::nullopt, latest->ts};
  const bool own = latest->sender == own_user_id;
  if (is_dm && !own) return {*text, latest->ts};
  // An empty display name counts as none, so the label falls back to the sender's id.
  const std::string label = own ? "You" : latest->sender_name && !latest->sender_name->empty() ? *latest->sender_name
                                                                                                 : latest->sender;
  return {label + ": " + *text, latest->ts};
}

namespace {

// Fills just the fields outside_json writes. A field added here but not there would go stale in a
// text whose middle run is replaced.
void fill_outside(RoomSummary& s, const matrix::store::RoomInfo& room, const SummarySources& sources) {
  // Without a rule of the room's own the mode stays unset and is written as null.
  if (auto mode = matrix::push::user_defined_mode(sources.push_rules, room.room_id))
    s.mode = matrix::push::mode_word(*mode);
  s.has_call = !room.call_members.empty();
  // The function may be empty, and calling an empty std::function throws; the room then has no
  // spaces. The set hands the ids over sorted, so equal sets give equal text.
  if (sources.top_level_spaces)
    for (const std::string& id : sources.top_level_spaces(room.room_id)) s.spaces.push_back(id);
}

}  // namespace

RoomSummary build_room_summary(const matrix::store::RoomInfo& room, const SummarySources& sources) {
  RoomSummary s;
  s.id = room.room_id;
  s.name = matrix::roomlist::display_name(room, sources.own_user_id);
  // Has to be settled before the next line, which passes it on to choose the label.
  s.is_dm = room.is_dm || room.direct;
  std::tie(s.preview, s.ts) = room_preview(room, sources.own_user_id, s.is_dm);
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
  fill_outside(s, room, sources);
  s.topic = room.topic;
  return s;
}

namespace {

// The summary's keys in three runs: the record's own, the ones that follow from elsewhere, and
// the record's again.
ordered_json head_json(const RoomSummary& s) {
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
  return j;
}

ordered_json outside_json(const RoomSummary& s) {
  ordered_json j;
  j["mode"] = or_null(s.mode);
  j["hasCall"] = s.has_call;
  j["spaces"] = s.spaces;
  return j;
}

ordered_json tail_json(const RoomSummary& s) {
  ordered_json j;
  j["topic"] = or_null(s.topic);
  j["preview"] = or_null(s.preview);
  j["ts"] = s.ts;
  return j;
}

// The members of an object as JSON text, without the braces around them.
std::string members_text(const ordered_json& j) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
  // throw, and one bad name would cost the whole row.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Cuts the outer braces: {"a":1} becomes "a":1. The callers put commas between the runs, so no
  // run may be empty.
  return text.substr(1, text.size() - 2);
}

}  // namespace

ordered_json room_summary_json(const RoomSummary& s) {
  ordered_json j = head_json(s);
  // ordered_json keeps insertion order, so the order of this list is the order of the keys.
  for (const ordered_json& part : {outside_json(s), tail_json(s)})
    for (const auto& [key, value] : part.items()) j[key] = value;
  return j;
}

std::string summary_outside_text(const matrix::store::RoomInfo& room, const SummarySources& sources) {
  RoomSummary s;
  fill_outside(s, room, sources);
  return members_text(outside_json(s));
}

RoomSummaryText room_summary_text(const RoomSummary& s) {
  const std::string head = members_text(head_json(s));
  const std::string outside = members_text(outside_json(s));
  const std::string tail = members_text(tail_json(s));
  RoomSummaryText out;
  // The 4 is for two braces and two commas.
  out.text.reserve(head.size() + outside.size() + tail.size() + 4);
  out.text += '{';
  out.text += head;
  out.text += ',';
  // Taken after the comma, as outside_to is taken before the next one, so the range holds members
  // only and can be replaced without touching a separator. Both are byte offsets, and a
  // replacement of another length moves outside_to.
  out.outside_from = static_cast<std::uint32_t>(out.text.size());
  out.text += outside;
  out.outside_to = static_cast<std::uint32_t>(out.text.size());
  out.text += ',';
  out.text += tail;
  out.text += '}';
  return out;
}

}  // namespace velto
