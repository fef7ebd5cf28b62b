/*
 * Converts timeline items into the records the view uses, and those records into JSON.
 * build_timeline_item splits items into virtual ones, message-like events and all other events;
 * the second kind goes through build_message_body and message_item, the third through
 * state_item_text. Either step may give nothing, and then the item has no record.
 * timeline_item_json is a separate later step that reads only the finished record, so whatever the
 * JSON needs must be put into the record first.
 */
#include "src/model/timeline_item.hpp"

#include <chrono>

#include "src/model/preview.hpp"
#include "src/model/state_text.hpp"

namespace velto {
namespace tl = matrix::timeline;
using nlohmann::json;

namespace {

// The user id stands in when the profile is missing or has no display name; an empty display name
// is kept.
std::string name_of(const std::string& user_id, const std::optional<tl::Profile>& profile) {
  if (profile && profile->display_name) return *profile->display_name;
  return user_id;
}

// Sender and preview text of an embedded event, both null until it is loaded.
std::pair<std::optional<std::string>, std::optional<std::string>> embedded_preview(const tl::EmbeddedState& state) {
  const auto* event = std::get_if<tl::EmbeddedEvent>(&state);
  if (!event) return {std::nullopt, std::nullopt};
  std::optional<std::string> text;
  // A loaded event without content, or with content that has no preview, still gives its sender
  // with a null text.
  if (event->content) text = item_preview_text(*event->content);
  return {name_of(event->sender, event->sender_profile), std::move(text)};
}

// The plain body as it was sent, with no HTML handling, unlike the preview texts. Media messages
// give it only when it is a caption, that is, when a file name exists and differs from the body.
std::optional<std::string> plain_text(const tl::MsgLikeKind& kind) {
  const auto* message = std::get_if<tl::Message>(&kind);
  if (!message) return std::nullopt;
  return std::visit(
      [](const auto& m) -> std::optional<std::string> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, tl::TextMessage> || std::is_same_v<T, tl::EmoteMessage> ||
                      std::is_same_v<T, tl::NoticeMessage>) {
          return m.body;
        } else if constexpr (std::is_same_v<T, tl::AudioMessage> || std::is_same_v<T, tl::FileMessage> ||
                             std::is_same_v<T, tl::ImageMessage> || std::is_same_v<T, tl::VideoMessage>) {
          if (m.filename && *m.filename != m.body) return m.body;
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      message->msgtype);
}

// Only messages and polls carry an edited mark; other kinds count as not edited.
bool edited_flag(const tl::MsgLikeKind& kind) {
  if (const auto* message = std::get_if<tl::Message>(&kind)) return message->edited;
  if (const auto* poll = std::get_if<tl::Poll>(&kind)) return poll->has_been_edited;
  return false;
}

// Events that are not local echoes count as sent, and so does a local echo that is neither waiting
// nor failed.
std::string send_status(const tl::EventTimelineItem& event) {
  const auto* echo = std::get_if<tl::LocalEcho>(&event.origin);
  if (!echo) return "sent";
  if (std::holds_alternative<tl::NotSentYet>(echo->send_state)) return "sending";
  if (std::holds_alternative<tl::SendingFailed>(echo->send_state)) return "failed";
  return "sent";
}

// Fills the record from the event (sender, time, origin) and from its message-like content
// (reactions, reply, thread, kind). The body arrives ready-made and is moved in.
MessageItem message_item(std::string_view own_user_id, const std::string& id, const tl::EventTimelineItem& event,
                         const tl::MsgLikeContent& content, MessageBody body) {
  MessageItem m;
  m.id = id;
  m.event_id = tl::event_id(event);
  m.sender = event.sender;
  m.sender_name = name_of(event.sender, event.sender_profile);
  // Without a loaded profile the avatar keeps its default.
  if (event.sender_profile) m.sender_avatar = avatar_media_key(event.sender_profile->avatar_url);
  m.is_own = tl::is_own(event);
  m.ts = event.timestamp;
  m.body = std::move(body);

  for (const auto& group : content.reactions) {
    ReactionGroup g;
    g.key = group.key;
    // The count covers all senders, while the list below stops at kReactionSendersShown.
    g.count = group.senders.size();
    for (const auto& sender : group.senders) {
      if (g.senders.size() < kReactionSendersShown) g.senders.push_back(sender.user_id);
      // Tested for each sender, also past the shown ones, so the loop must not stop when the list
      // is full: the own reaction may come last.
      if (sender.user_id == own_user_id) g.mine = true;
    }
    m.reactions.push_back(std::move(g));
  }

  if (content.in_reply_to) {
    auto [sender, text] = embedded_preview(content.in_reply_to->event);
    // The event id is set even while the replied-to event is not loaded; sender and text are null
    // until then.
    m.reply_to = ReplyPreview{content.in_reply_to->event_id, std::move(sender), std::move(text)};
  }
  if (content.thread_summary) {
    auto [sender, text] = embedded_preview(content.thread_summary->latest_event);
    m.thread = ThreadBadge{content.thread_summary->num_replies, std::move(sender), std::move(text)};
  }
  m.in_thread = content.thread_root.has_value();
  m.edited = edited_flag(content.kind);
  m.editable = tl::is_editable(event);

  // Highlight and read receipts exist only on remote events; a local echo keeps the defaults.
  if (const auto* remote = std::get_if<tl::RemoteEvent>(&event.origin)) {
    m.highlight = remote->is_highlighted;
    for (const auto& receipt : remote->read_receipts) {
      // Counts the readers added, not the receipts seen, so skipped receipts do not use up places.
      if (m.read_by.size() == kReadersShown) break;
      // The own user and the event's sender are left out of the readers.
      if (receipt.user_id == own_user_id || receipt.user_id == event.sender) continue;
      // The name is made from the user id alone: @bob:x is shown as bob, with no avatar.
      m.read_by.push_back(ReadByUser{receipt.user_id, std::nullopt, user_localpart(receipt.user_id)});
    }
  }
  m.status = send_status(event);
  m.plain = plain_text(content.kind);
  return m;
}

// Writes a missing value as null, so the key is still present in the JSON.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::string user_localpart(std::string_view user_id) {
  if (user_id.starts_with('@')) user_id.remove_prefix(1);
  // Without a colon find returns npos and the whole rest is kept, so any string is accepted.
  return std::string(user_id.substr(0, user_id.find(':')));
}

// Supplies the wall clock in milliseconds since the epoch. The overload below takes the time as an
// argument, which lets a caller fix it.
std::optional<TimelineItem> build_timeline_item(std::string_view own_user_id, const tl::TimelineItem& item) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return build_timeline_item(own_user_id, item, static_cast<std::uint64_t>(now.count()));
}

// Of the records built here, only message bodies depend on now_ms.
std::optional<TimelineItem> build_timeline_item(std::string_view own_user_id, const tl::TimelineItem& item,
                                                std::uint64_t now_ms) {
  if (const auto* virt = std::get_if<tl::VirtualItem>(&item.kind)) {
    return std::visit(
        [&](const auto& v) -> TimelineItem {
          using V = std::decay_t<decltype(v)>;
          // The last branch takes every other virtual item as the start of the timeline, so a new
          // virtual type needs its own branch before it.
          if constexpr (std::is_same_v<V, tl::DayDivider>) return DayItem{item.unique_id, v.ts};
          else if constexpr (std::is_same_v<V, tl::ReadMarker>) return ReadMarkerItem{item.unique_id};
          else return StartItem{item.unique_id};
        },
        *virt);
  }

  // Relies on an item being either virtual or an event; std::get throws for anything else.
  const auto& event = std::get<tl::EventTimelineItem>(item.kind);
  const std::string sender_name = name_of(event.sender, event.sender_profile);
  const auto& content = static_cast<const tl::TimelineItemContent::variant&>(event.content);

  if (const auto* msg_like = std::get_if<tl::MsgLikeContent>(&content)) {
    auto body = build_message_body(msg_like->kind, own_user_id, now_ms);
    // A kind without a body gives no record at all, so callers must expect fewer records than
    // items.
    if (!body) return std::nullopt;
    return message_item(own_user_id, item.unique_id, event, *msg_like, std::move(*body));
  }

  auto text = state_item_text(event.content, sender_name);
  if (!text) return std::nullopt;
  // Profile changes count as membership too; room-state and call items do not.
  const bool membership =
      std::holds_alternative<tl::MembershipChange>(content) || std::holds_alternative<tl::ProfileChange>(content);
  return StateItem{item.unique_id, std::move(*text), event.timestamp, event.sender, membership};
}

// The kind string tells the reader which other keys to expect. For messages the optional parts are
// written as null and the lists as empty arrays, so those keys are always there.
json timeline_item_json(const TimelineItem& item) {
  return std::visit(
      [](const auto& i) -> json {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, MessageItem>) {
          json reactions = json::array();
          for (const auto& g : i.reactions)
            reactions.push_back({{"key", g.key}, {"count", g.count}, {"mine", g.mine}, {"senders", g.senders}});
          json read_by = json::array();
          for (const auto& r : i.read_by)
            read_by.push_back({{"userId", r.user_id}, {"avatar", optional_json(r.avatar)}, {"name", r.name}});
          json reply = nullptr;
          if (i.reply_to)
            reply = {{"eventId", i.reply_to->event_id},
                     {"sender", optional_json(i.reply_to->sender)},
                     {"text", optional_json(i.reply_to->text)}};
          json thread = nullptr;
          if (i.thread)
            thread = {{"count", i.thread->count},
                      {"latestSender", optional_json(i.thread->latest_sender)},
                      {"latestText", optional_json(i.thread->latest_text)}};
          json j = {{"kind", "message"},
                    {"id", i.id},
                    {"eventId", optional_json(i.event_id)},
                    {"sender", i.sender},
                    {"senderName", i.sender_name},
                    {"senderAvatar", optional_json(i.sender_avatar)},
                    {"isOwn", i.is_own},
                    {"ts", i.ts}};
          // Adds the body's keys to the same object. It runs before the assignments below, which
          // would replace a key of the same name.
          serialize_message_body(j, i.body);
          j["reactions"] = std::move(reactions);
          j["replyTo"] = std::move(reply);
          j["thread"] = std::move(thread);
          j["inThread"] = i.in_thread;
          j["edited"] = i.edited;
          j["editable"] = i.editable;
          j["highlight"] = i.highlight;
          j["readBy"] = std::move(read_by);
          j["status"] = i.status;
          j["plain"] = optional_json(i.plain);
          return j;
        } else if constexpr (std::is_same_v<T, StateItem>) {
          return {{"kind", "state"}, {"id", i.id}, {"text", i.text}, {"ts", i.ts}, {"sender", i.sender},
                  {"membership", i.membership}};
        } else if constexpr (std::is_same_v<T, DayItem>) {
          return {{"kind", "day"}, {"id", i.id}, {"ts", i.ts}};
        } else if constexpr (std::is_same_v<T, ReadMarkerItem>) {
          return {{"kind", "readMarker"}, {"id", i.id}};
        } else {
          return {{"kind", "start"}, {"id", i.id}};
        }
      },
      item);
}

}  // namespace velto
