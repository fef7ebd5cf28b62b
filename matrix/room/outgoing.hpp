#pragma once
// What the user writes, as the content of the room message that goes out: the composer record,
// its slash commands and Markdown, mentions, and the relations of replies and thread replies.
// Every function here is pure; sending belongs to the send path.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/ids.hpp"

namespace matrix::room {

// The composer's message: the text (slash command included), the event it replies to, the users
// it mentions and whether it mentions the whole room.
struct Outgoing {
  std::string body;
  std::optional<std::string> reply_to;
  std::vector<std::string> mentions;
  bool mention_room = false;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// Reads the record from a JSON object ("body", "replyTo", "mentions", "mentionRoom"; other keys
// ignored) or from an array of those fields in that order. Throws matrix::Error (invalid) with
// the reason, such as "missing field `body`" or "invalid type: null, expected a boolean".
Outgoing parse_outgoing(const nlohmann::json& value);

// The shrug that "/shrug" appends.
inline constexpr std::string_view kShrug = "\xC2\xAF\\_(\xE3\x83\x84)_/\xC2\xAF";

// The m.room.message content of a composer text: "/me " makes an emote, "/shrug" appends the
// shrug, "/plain " sends the rest unformatted, "/html " sends the rest as its own HTML; any other
// text is rendered as Markdown. Carries "msgtype", "body" and, when formatted, "format" and
// "formatted_body"; no mentions and no relation.
nlohmann::json build_message_content(std::string_view text);

// The users and room flag of an "m.mentions" block: user ids ordered and without duplicates.
struct Mentions {
  std::vector<UserId> user_ids;
  bool room = false;
  friend bool operator==(const Mentions&, const Mentions&) = default;
};

// The record's mentions; strings that are no valid user id are dropped.
Mentions mentions_from_user_ids(const Outgoing& outgoing);

// The "m.mentions" value: "user_ids" when there are any, "room" when the room is mentioned;
// an empty object when neither.
nlohmann::json mentions_json(const Mentions& mentions);

// "m.relates_to" of a reply to `replied_to`.
nlohmann::json reply_relation(const EventId& replied_to);

// "m.relates_to" of a message in the thread rooted at `root`. A reply within the thread names
// the event it answers; a plain thread message falls back to the thread's latest event, so that
// clients without threads show it as a reply to that.
nlohmann::json thread_reply_relation(const EventId& root, const EventId& replied_to);
nlohmann::json thread_message_relation(const EventId& root, const EventId& latest_in_thread);

// The mentions an event's content carries in "m.mentions" (ids that do not parse are dropped).
Mentions mentions_of(const nlohmann::json& content);

// The content of an edit that replaces the message `original` (whose content is
// `original_content`) by `new_content` (a content of build_message_content) mentioning
// `mentions`. "m.new_content" holds the new content with its mentions; the rest is a fallback for
// clients without edits ("* " before the body and the formatted body); the outer "m.mentions"
// names only whom the edit newly mentions, so nobody is notified twice. Throws matrix::Error
// (invalid) when the original is no message (it has no "msgtype", such as a poll).
nlohmann::json message_edit_content(const EventId& original, const nlohmann::json& original_content,
                                    const nlohmann::json& new_content, const Mentions& mentions);

// The media message `content` with `caption` in place of its caption (its relation and mentions
// kept): "body" becomes the caption and "filename" keeps the file's name; an empty caption takes
// the caption away (the body is the file name again). A gallery's body is the caption alone, empty
// without one. Throws matrix::Error (invalid) when the content is no image, file, audio, video or
// gallery message.
nlohmann::json with_caption(const nlohmann::json& content, std::string_view caption,
                            const std::optional<std::string>& formatted_caption);

// The content of an edit that changes only the caption of the media message `original`: the
// media stays, "body" becomes the caption and "filename" keeps the file's name. An empty caption
// takes the caption away (the body is the file name again); a gallery's items stay as they are.
// Throws matrix::Error (invalid) when the original is no image, file, audio, video or gallery
// message.
nlohmann::json caption_edit_content(const EventId& original, const nlohmann::json& original_content,
                                    std::string_view caption, const std::optional<std::string>& formatted_caption,
                                    const Mentions& mentions);

// The content of an "m.reaction" with `key` on `target`.
nlohmann::json reaction_content(const EventId& target, std::string_view key);

}  // namespace matrix::room
