/*
 * Turns what a user submits into Matrix event content. parse_outgoing reads a submission's JSON
 * into an Outgoing, build_message_content applies slash commands and Markdown to a text, and the
 * relation builders give the reply and thread links. Both kinds of edit end in edit_around, which
 * wraps new content as the replacement of an earlier event. Mentions are kept as a sorted list
 * without duplicates, which the comparison in edit_around relies on. Bad input is reported by
 * throwing an Error of kind invalid.
 */
#include "matrix/room/outgoing.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "matrix/core/error.hpp"
#include "matrix/core/json.hpp"
#include "matrix/room/attachment_content.hpp"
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

// A body of 5 gives "invalid type: an integer, expected a string".
[[noreturn]] void wrong_type(const json& found, std::string_view expected) {
  fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::string read_string(const json& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

// Field readers, one per declared field, in declared order.
void read_body(Outgoing& o, const json& v) { o.body = read_string(v); }
// An explicit null clears the reply. A text is stored as it is, without a check that it is an
// event id.
void read_reply_to(Outgoing& o, const json& v) {
  if (v.is_null()) o.reply_to.reset();
  else o.reply_to = read_string(v);
}
// Unlike replyTo, null is refused here, and one entry that is not a string fails the whole
// submission. Whether a string is a user id is decided later, in mentions_from_user_ids.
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
// The array form of a submission is matched to these readers by position, as in ["hi", null, [],
// true], so changing the order changes the accepted input.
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

// Accepts an object with named fields, where unknown keys are ignored, or an array of the fields
// in declared order.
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
    // Checked after the loop, so a wrong type in another field is reported ahead of a missing
    // body.
    if (!has_body) fail("missing field `body`");
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) fail("invalid length 0, expected struct Outgoing with 4 elements");
    if (value.size() > kFieldsInOrder.size())
      fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    // A shorter array leaves the later fields at their defaults: ["hi"] sets the body alone.
    for (std::size_t i = 0; i < value.size(); ++i) kFieldsInOrder[i](out, value[i]);
    return out;
  }
  wrong_type(value, "struct Outgoing");
}

// Commands count only at the very start of the text and are case-sensitive. "/me" without its
// trailing space matches no prefix and is sent as an ordinary message.
json build_message_content(std::string_view text) {
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
  };
  if (auto rest = rest_after("/me ")) return text_content("m.emote", *rest, render_markdown(*rest));
  if (auto rest = rest_after("/shrug")) {
    const std::string_view trimmed = velto::text::trim(*rest);
    // With nothing but blanks after the command the body is kShrug alone, without a leading space.
    std::string body = trimmed.empty() ? std::string(kShrug) : std::string(trimmed) + " " + std::string(kShrug);
    return text_content("m.text", body, std::nullopt);
  }
  if (auto rest = rest_after("/plain ")) return text_content("m.text", *rest, std::nullopt);
  // Sent as written: the HTML is the sender's own, and every receiver sanitises what it shows.
  if (auto rest = rest_after("/html ")) return text_content("m.text", *rest, std::string(*rest));
  return text_content("m.text", text, render_markdown(text));
}

// Texts that do not parse as user ids are dropped silently, not reported.
Mentions mentions_from_user_ids(const Outgoing& outgoing) {
  Mentions m;
  for (const auto& text : outgoing.mentions)
    if (auto id = UserId::try_parse(text)) m.user_ids.push_back(std::move(*id));
  // std::unique removes only neighbouring duplicates, so the sort must come first; edit_around
  // needs the sorted order as well.
  std::sort(m.user_ids.begin(), m.user_ids.end());
  m.user_ids.erase(std::unique(m.user_ids.begin(), m.user_ids.end()), m.user_ids.end());
  m.room = outgoing.mention_room;
  return m;
}

// Without mentions the result is an empty object, not null, so the caller can store it as it is.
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

// A false is_falling_back marks a real reply to an event inside the thread, as opposed to the link
// that thread_message_relation writes.
json thread_reply_relation(const EventId& root, const EventId& replied_to) {
  return {{"rel_type", "m.thread"},
          {"event_id", root.str()},
          {"is_falling_back", false},
          {"m.in_reply_to", {{"event_id", replied_to.str()}}}};
}

// The reply link here is only a fallback for clients without thread support, which show the
// message as a reply to the latest one; the true flag tells the others to ignore it.
json thread_message_relation(const EventId& root, const EventId& latest_in_thread) {
  return {{"rel_type", "m.thread"},
          {"event_id", root.str()},
          {"is_falling_back", true},
          {"m.in_reply_to", {{"event_id", latest_in_thread.str()}}}};
}

// Goes through an Outgoing so that ids from an event get the same filtering, sorting and removal
// of duplicates as submitted ones. Missing or malformed parts count as no mention and do not
// throw.
Mentions mentions_of(const json& content) {
  Outgoing listed;
  const auto block = content.find("m.mentions");
  if (block != content.end() && block->is_object()) {
    if (auto ids = block->find("user_ids"); ids != block->end() && ids->is_array())
      for (const auto& id : *ids)
        if (id.is_string()) listed.mentions.push_back(id.get<std::string>());
    if (auto room = block->find("room"); room != block->end() && room->is_boolean()) listed.mention_room = room->get<bool>();
  }
  return mentions_from_user_ids(listed);
}

namespace {

json replace_relation(const EventId& original) { return {{"rel_type", "m.replace"}, {"event_id", original.str()}}; }

// The edit event around `replacement` (which carries no mentions yet).
json edit_around(const EventId& original, const json& original_content, json replacement, const Mentions& mentions) {
  // std::set_difference needs both lists sorted, so the caller's `mentions` must be in the order
  // mentions_from_user_ids gives. With a and b mentioned before and b and c now, `added` holds c
  // alone.
  const Mentions before = mentions_of(original_content);
  Mentions added;
  std::set_difference(mentions.user_ids.begin(), mentions.user_ids.end(), before.user_ids.begin(),
                      before.user_ids.end(), std::back_inserter(added.user_ids));
  added.room = mentions.room && !before.room;

  // The copy is the fallback for clients that do not know edits, so only it gets the "* " prefix;
  // the replacement keeps the unmarked text.
  json edit = replacement;
  if (auto body = edit.find("body"); body != edit.end() && body->is_string()) *body = "* " + body->get<std::string>();
  if (auto html = edit.find("formatted_body"); html != edit.end() && html->is_string())
    *html = "* " + html->get<std::string>();
  // The replacement carries the full list of mentions, while the outer event carries only the
  // added ones, so that people mentioned before are not notified again.
  replacement["m.mentions"] = mentions_json(mentions);
  edit["m.new_content"] = std::move(replacement);
  edit["m.mentions"] = mentions_json(added);
  edit["m.relates_to"] = replace_relation(original);
  return edit;
}

// A missing or non-text msgtype gives an empty string, which message_edit_content takes to mean
// that the event is no message.
std::string msgtype_of(const json& content) {
  auto t = content.find("msgtype");
  return t != content.end() && t->is_string() ? t->get<std::string>() : std::string();
}

}  // namespace

json message_edit_content(const EventId& original, const json& original_content, const json& new_content,
                          const Mentions& mentions) {
  if (msgtype_of(original_content).empty()) fail("Only messages can be edited this way");
  json replacement = new_content;
  // edit_around writes the mentions itself, and the relation belongs on the outer event, so
  // neither may come in with the new content.
  replacement.erase("m.mentions");
  replacement.erase("m.relates_to");
  return edit_around(original, original_content, std::move(replacement), mentions);
}

json with_caption(const json& content, std::string_view caption, const std::optional<std::string>& formatted_caption) {
  static const std::array<std::string_view, 4> kMedia = {"m.image", "m.file", "m.audio", "m.video"};
  const std::string msgtype = msgtype_of(content);
  const bool gallery = is_gallery_msgtype(msgtype);
  if (!gallery && std::find(kMedia.begin(), kMedia.end(), msgtype) == kMedia.end())
    fail("Only media messages have a caption");

  json out = content;
  // The old formatted caption goes first, or it could survive beside a new body that has no HTML.
  for (const char* key : {"format", "formatted_body"}) out.erase(key);
  if (gallery) {
    // A gallery's body is its caption alone (empty without one); its files are named in "items".
    out["body"] = caption;
  } else {
    // Without a "filename" the body was the file's name.
    std::string filename =
        core::get_string(content, "filename").value_or(core::get_string(content, "body").value_or(""));
    // Removing a caption moves the file name back into the body: body "Sunset" with filename
    // "a.jpg" becomes body "a.jpg" and no filename.
    if (caption.empty()) {
      out["body"] = filename;
      out.erase("filename");
      return out;
    }
    // The reverse step: body "a.jpg" without a filename, captioned "Sunset", becomes body "Sunset"
    // and filename "a.jpg".
    out["body"] = caption;
    out["filename"] = filename;
  }
  // A gallery with an empty caption also gets here, so the caption is tested again to keep HTML
  // from accompanying an empty body.
  if (!caption.empty() && formatted_caption) {
    out["format"] = "org.matrix.custom.html";
    out["formatted_body"] = *formatted_caption;
  }
  return out;
}

json caption_edit_content(const EventId& original, const json& original_content, std::string_view caption,
                          const std::optional<std::string>& formatted_caption, const Mentions& mentions) {
  // Starting from the original content keeps the media fields in the replacement, since an edit
  // replaces the content as a whole. An event that is not media is refused here, before anything
  // is built.
  json replacement = with_caption(original_content, caption, formatted_caption);
  for (const char* key : {"m.relates_to", "m.new_content", "m.mentions"}) replacement.erase(key);
  return edit_around(original, original_content, std::move(replacement), mentions);
}

json reaction_content(const EventId& target, std::string_view key) {
  return {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target.str()}, {"key", key}}}};
}

}  // namespace matrix::room
