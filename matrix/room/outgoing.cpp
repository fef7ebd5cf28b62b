#include "matrix/room/outgoing.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "matrix/core/error.hpp"
#include "matrix/room/markdown.hpp"
#include "runtime/text.hpp"

namespace matrix::room {
namespace {

using nlohmann::json;

[[noreturn]] void fail(std::string reason) { throw Error(Error::Kind::invalid, std::move(reason)); }

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "an unknown value";
  }
}

[[noreturn]] void wrong_type(const json& found, std::string_view expected) {
  fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::string read_string(const json& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

// Field readers, one per declared field, in declared order.
void read_body(Outgoing& o, const json& v) { o.body = read_string(v); }
void read_reply_to(Outgoing& o, const json& v) {
  if (v.is_null()) o.reply_to.reset();
  else o.reply_to = read_string(v);
}
void read_mentions(Outgoing& o, const json& v) {
  if (!v.is_array()) wrong_type(v, "a sequence");
  o.mentions.clear();
  for (const auto& e : v) o.mentions.push_back(read_string(e));
}
void read_mention_room(Outgoing& o, const json& v) {
  if (!v.is_boolean()) wrong_type(v, "a boolean");
  o.mention_room = v.get<bool>();
}

using FieldReader = void (*)(Outgoing&, const json&);
constexpr std::array<FieldReader, 4> kFieldsInOrder = {read_body, read_reply_to, read_mentions, read_mention_room};

json text_content(std::string_view msgtype, std::string_view body, const std::optional<std::string>& html) {
  json content = {{"msgtype", msgtype}, {"body", body}};
  if (html) {
    content["format"] = "org.matrix.custom.html";
    content["formatted_body"] = *html;
  }
  return content;
}

}  // namespace

Outgoing parse_outgoing(const json& value) {
  Outgoing out;
  if (value.is_object()) {
    // The object's keys come in ascending byte order, so the first bad value in that order wins.
    bool has_body = false;
    for (const auto& [key, v] : value.items()) {
      if (key == "body") {
        read_body(out, v);
        has_body = true;
      } else if (key == "replyTo") {
        read_reply_to(out, v);
      } else if (key == "mentions") {
        read_mentions(out, v);
      } else if (key == "mentionRoom") {
        read_mention_room(out, v);
      }
    }
    if (!has_body) fail("missing field `body`");
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) fail("invalid length 0, expected struct Outgoing with 4 elements");
    if (value.size() > kFieldsInOrder.size())
      fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < value.size(); ++i) kFieldsInOrder[i](out, value[i]);
    return out;
  }
  wrong_type(value, "struct Outgoing");
}

json build_message_content(std::string_view text) {
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
  };
  if (auto rest = rest_after("/me ")) return text_content("m.emote", *rest, render_markdown(*rest));
  if (auto rest = rest_after("/shrug")) {
    const std::string_view trimmed = velto::text::trim(*rest);
    std::string body = trimmed.empty() ? std::string(kShrug) : std::string(trimmed) + " " + std::string(kShrug);
    return text_content("m.text", body, std::nullopt);
  }
  if (auto rest = rest_after("/plain ")) return text_content("m.text", *rest, std::nullopt);
  // Sent as written: the HTML is the sender's own, and every receiver sanitises what it shows.
  if (auto rest = rest_after("/html ")) return text_content("m.text", *rest, std::string(*rest));
  return text_content("m.text", text, render_markdown(text));
}

Mentions mentions_from_user_ids(const Outgoing& outgoing) {
  Mentions m;
  for (const auto& text : outgoing.mentions)
    if (auto id = UserId::try_parse(text)) m.user_ids.push_back(std::move(*id));
  std::sort(m.user_ids.begin(), m.user_ids.end());
  m.user_ids.erase(std::unique(m.user_ids.begin(), m.user_ids.end()), m.user_ids.end());
  m.room = outgoing.mention_room;
  return m;
}

json mentions_json(const Mentions& mentions) {
  json out = json::object();
  if (!mentions.user_ids.empty()) {
    json ids = json::array();
    for (const auto& id : mentions.user_ids) ids.push_back(id.str());
    out["user_ids"] = std::move(ids);
  }
  if (mentions.room) out["room"] = true;
  return out;
}

json reply_relation(const EventId& replied_to) { return {{"m.in_reply_to", {{"event_id", replied_to.str()}}}}; }

json thread_reply_relation(const EventId& root, const EventId& replied_to) {
  return {{"rel_type", "m.thread"},
          {"event_id", root.str()},
          {"is_falling_back", false},
          {"m.in_reply_to", {{"event_id", replied_to.str()}}}};
}

json thread_message_relation(const EventId& root, const EventId& latest_in_thread) {
  return {{"rel_type", "m.thread"},
          {"event_id", root.str()},
          {"is_falling_back", true},
          {"m.in_reply_to", {{"event_id", latest_in_thread.str()}}}};
}

}  // namespace matrix::room
