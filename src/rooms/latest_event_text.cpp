/*
 * Builds a one-line preview from a raw event's JSON, without a timeline. preview_content maps the
 * event to the timeline's content types, and item_preview_text turns that into words, so the
 * wording is not decided here. Fields of the wrong JSON type are read as missing and do not throw.
 * An event with no matching type gives no preview.
 */
#include "src/rooms/latest_event_text.hpp"

#include "src/model/preview.hpp"

namespace velto {
namespace {

namespace tl = matrix::timeline;
using nlohmann::json;

// Missing and non-string values both become empty: a body of 5 reads as "". Use opt_text where
// absence must stay distinct from an empty string.
std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Both fields are needed; a formatted body without its format is ignored and the plain body
// remains.
std::optional<tl::FormattedBody> formatted(const json& content) {
  auto format = opt_text(content, "format");
  auto body = opt_text(content, "formatted_body");
  if (!format || !body) return std::nullopt;
  return tl::FormattedBody{*format, *body};
}

tl::MediaSource source_of(const json& content) { return text(content, "url"); }

tl::MessageType message_type(const json& c) {
  const std::string msgtype = text(c, "msgtype");
  const std::string body = text(c, "body");
  if (msgtype == "m.text") return tl::TextMessage{body, formatted(c)};
  if (msgtype == "m.emote") return tl::EmoteMessage{body, formatted(c)};
  if (msgtype == "m.notice") return tl::NoticeMessage{body, formatted(c)};
  if (msgtype == "m.image") return tl::ImageMessage{body, formatted(c), opt_text(c, "filename"), source_of(c), {}};
  if (msgtype == "m.video") return tl::VideoMessage{body, formatted(c), opt_text(c, "filename"), source_of(c), {}};
  if (msgtype == "m.file") return tl::FileMessage{body, formatted(c), opt_text(c, "filename"), source_of(c), {}};
  if (msgtype == "m.audio") {
    tl::AudioMessage a;
    a.body = body;
    a.formatted = formatted(c);
    a.filename = opt_text(c, "filename");
    a.source = source_of(c);
    // The presence of the key marks a voice message; its value is not looked at.
    a.voice = c.contains("org.matrix.msc3245.voice");
    return a;
  }
  if (msgtype == "m.location") return tl::LocationMessage{body, text(c, "geo_uri"), std::nullopt};
  // An unknown or missing msgtype still yields a message, which keeps the type and body as sent.
  return tl::OtherMessage{msgtype, body};
}

tl::TimelineItemContent msg_like(tl::MsgLikeKind kind) { return tl::MsgLikeContent{std::move(kind), {}, {}, {}, {}}; }

}  // namespace

std::optional<tl::TimelineItemContent> preview_content(const json& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string type = text(event, "type");
  auto content_it = event.find("content");
  // An empty object stands in for missing or malformed content, so the lookups below simply find
  // nothing. An "m.room.message" without content thus becomes an OtherMessage with empty type and
  // body.
  const json content = content_it != event.end() && content_it->is_object() ? *content_it : json::object();
  auto unsigned_it = event.find("unsigned");
  const bool redacted =
      unsigned_it != event.end() && unsigned_it->is_object() && unsigned_it->contains("redacted_because");
  // Tested before the type, so a redacted event of any type, even one not handled below, is shown
  // as redacted.
  if (redacted) return msg_like(tl::Redacted{});

  if (type == "m.room.message") return msg_like(tl::Message{message_type(content), false});
  // The event is taken as it stands, with no attempt to decrypt it here.
  if (type == "m.room.encrypted") return msg_like(tl::UnableToDecrypt{});
  if (type == "m.sticker") return msg_like(tl::Sticker{text(content, "body"), {}, source_of(content)});
  if (type == "m.poll.start" || type == "org.matrix.msc3381.poll.start") {
    tl::Poll poll;
    // A poll may carry its question under either key. If neither holds a question object, the poll
    // is still returned, with its question left at the default.
    for (const char* key : {"m.poll", "org.matrix.msc3381.poll.start"})
      if (auto p = content.find(key); p != content.end() && p->is_object())
        if (auto q = p->find("question"); q != p->end() && q->is_object()) {
          poll.question = text(*q, "body");
          // The next key is tried only while the text is empty, so "body" wins over "m.text", and
          // that over the last one.
          if (poll.question.empty()) poll.question = text(*q, "m.text");
          if (poll.question.empty()) poll.question = text(*q, "org.matrix.msc1767.text");
        }
    return msg_like(std::move(poll));
  }
  if (type == "m.call.invite") return tl::TimelineItemContent{tl::CallInvite{}};
  if (type == "m.call.notify" || type == "org.matrix.msc4075.call.notify")
    return tl::TimelineItemContent{tl::CallNotification{}};
  // Other types, such as "m.room.member", have no preview.
  return std::nullopt;
}

std::optional<std::string> latest_event_text(const json& event) {
  // None here means the event has no preview, and item_preview_text is not called.
  auto content = preview_content(event);
  if (!content) return std::nullopt;
  return item_preview_text(*content);
}

}  // namespace velto
