// Event content from other users turned into the records the page renders: the message body
// (plain and HTML), its media and sizes, the one-line preview and the whole timeline record. The
// input is read as the content object of an m.room.message event; whatever it holds, the record
// must serialize, which also proves every text in it is still valid UTF-8 after the HTML was
// reduced to plain text and its entities decoded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/core/json.hpp"
#include "matrix/timeline/item.hpp"
#include "src/model/message_body.hpp"
#include "src/model/preview.hpp"
#include "src/model/timeline_item.hpp"

namespace {

namespace tl = matrix::timeline;
using matrix::core::get_int;
using matrix::core::get_string;
using nlohmann::json;

std::optional<tl::FormattedBody> formatted(const json& content) {
  auto format = get_string(content, "format");
  auto body = get_string(content, "formatted_body");
  if (!format || !body) return std::nullopt;
  return tl::FormattedBody{*format, *body};
}

std::optional<std::uint64_t> count(const json& object, std::string_view key) {
  auto n = get_int(object, key);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// The fields of the content this model shows, read as the types the timeline hands over.
tl::MessageType message_type(const json& content) {
  const std::string body = get_string(content, "body").value_or("");
  const std::string msgtype = get_string(content, "msgtype").value_or("m.text");
  const std::string url = get_string(content, "url").value_or("");
  const auto filename = get_string(content, "filename");
  const json info = content.contains("info") && content["info"].is_object() ? content["info"] : json::object();
  if (msgtype == "m.emote") return tl::EmoteMessage{body, formatted(content)};
  if (msgtype == "m.notice") return tl::NoticeMessage{body, formatted(content)};
  if (msgtype == "m.image")
    return tl::ImageMessage{body, formatted(content), filename, url,
                            tl::ImageInfo{count(info, "w"), count(info, "h"), get_string(info, "mimetype"),
                                          count(info, "size"), {}, {}}};
  if (msgtype == "m.file")
    return tl::FileMessage{body, formatted(content), filename, url,
                           tl::FileInfo{get_string(info, "mimetype"), count(info, "size"), {}, {}}};
  return tl::TextMessage{body, formatted(content)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json content = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!content.is_object()) return 0;
  const tl::MessageType message = message_type(content);

  // Each text is put into JSON and serialized: that throws on a byte sequence that is not UTF-8.
  json texts = {velto::html_to_plain_text(get_string(content, "body").value_or(""), formatted(content)),
                velto::message_preview_text(message)};
  texts.dump();

  tl::EventTimelineItem event;
  event.sender = get_string(content, "sender").value_or("@bob:example.org");
  event.sender_profile = tl::Profile{get_string(content, "displayname"), false, get_string(content, "avatar_url")};
  event.timestamp = 1700000000000;
  tl::MsgLikeContent msg_like;
  msg_like.kind = tl::Message{message};
  event.content = std::move(msg_like);
  event.origin = tl::RemoteEvent{"$event", {}, false, false};
  const tl::TimelineItem item{"item-1", std::move(event)};
  if (auto record = velto::build_timeline_item("@me:example.org", item, 1700000000000)) {
    velto::timeline_item_json(*record).dump();
  }
  return 0;
}
