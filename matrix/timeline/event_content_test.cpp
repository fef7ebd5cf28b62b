/*
 * Feeds hand-written JSON to parse_message_type and parse_event_content and checks which variant
 * alternative comes back and what its fields hold. Message cases put their content into an
 * envelope first, while state and encrypted events are written out whole. Asking std::get for the
 * wrong alternative throws, so a result of the wrong kind fails its test even before a field is
 * compared.
 */
#include "matrix/timeline/event_content.hpp"

#include <gtest/gtest.h>

namespace matrix::timeline {
namespace {

json message(json content) {
  return {{"type", "m.room.message"}, {"sender", "@a:x"}, {"event_id", "$1"}, {"content", std::move(content)}};
}
// The reference points into the argument, so callers keep the parsed content in a named variable;
// one taken from a temporary would dangle once the full expression ends.
const MsgLikeContent& msg_like(const TimelineItemContent& c) {
  return std::get<MsgLikeContent>(static_cast<const TimelineItemContent::variant&>(c));
}

TEST(EventContent, MessageTypes) {
  auto image = parse_message_type({{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", "mxc://x/cat"},
                                   {"info", {{"w", 10}, {"h", 20}, {"mimetype", "image/png"}}}});
  const auto& img = std::get<ImageMessage>(image);
  EXPECT_EQ(std::get<std::string>(img.source), "mxc://x/cat");
  EXPECT_EQ(img.info->width, 10u);

  // The voice marker is an empty object, so its presence alone has to set the flag.
  auto voice = parse_message_type({{"msgtype", "m.audio"}, {"body", "v"}, {"url", "mxc://x/v"},
                                   {"org.matrix.msc1767.audio", {{"duration", 1500}, {"waveform", {1, 2000, 3}}}},
                                   {"org.matrix.msc3245.voice", json::object()}});
  const auto& audio = std::get<AudioMessage>(voice);
  EXPECT_TRUE(audio.voice);
  // The JSON gives milliseconds and the field holds nanoseconds; chrono converts both to a common
  // unit before comparing.
  EXPECT_EQ(audio.audio->duration, std::chrono::milliseconds(1500));
  // Amplitudes are capped at 1024: the 2000 sent above comes back as 1024, while 1 and 3 pass
  // unchanged.
  EXPECT_EQ(audio.audio->waveform, (std::vector<std::uint32_t>{1, 1024, 3}));

  auto loc = parse_message_type({{"msgtype", "m.location"}, {"body", "here"}, {"geo_uri", "geo:1,2"}});
  EXPECT_EQ(std::get<LocationMessage>(loc).geo_uri, "geo:1,2");

  // A media message without a source, or an unknown type, keeps its body as an unknown message.
  auto broken = parse_message_type({{"msgtype", "m.image"}, {"body", "lost"}});
  EXPECT_EQ(std::get<OtherMessage>(broken).body, "lost");
  EXPECT_EQ(std::get<OtherMessage>(parse_message_type({{"msgtype", "x.custom"}, {"body", "b"}})).msgtype, "x.custom");
}

TEST(EventContent, KindsOfEvents) {
  // The event type is known but the content has no msgtype, which must give a failure item rather
  // than an exception or an OtherMessage.
  EXPECT_TRUE(std::holds_alternative<FailedToParseMessageLike>(parse_event_content(message({{"body", "no type"}}))));
  auto encrypted = parse_event_content({{"type", "m.room.encrypted"}, {"content", {{"session_id", "S"}}}});
  // A session id alone is enough here: the content names no algorithm or ciphertext, yet the id
  // still reaches the item.
  EXPECT_EQ(std::get<UnableToDecrypt>(msg_like(encrypted).kind).session_id, "S");
  auto topic = parse_event_content({{"type", "m.room.topic"}, {"state_key", ""}, {"content", {{"topic", "t"}}}});
  EXPECT_EQ(std::get<OtherState>(topic).event_type, "m.room.topic");
  auto reply = parse_event_content(message({{"msgtype", "m.text"}, {"body", "b"},
                                            {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$q"}}}}}}));
  EXPECT_EQ(msg_like(reply).in_reply_to->event_id, "$q");
}

TEST(EventContent, MembershipChanges) {
  using K = MembershipChangeKind;
  struct Case {
    const char* name;
    std::string sender;
    std::optional<std::string> before;
    std::string now;
    K kind;
  };
  // The member is @b:x in each case, so sender @b:x means acting on oneself and @a:x means someone
  // else acted. That alone separates left from kicked (join to leave) and invitation_rejected from
  // invitation_revoked (invite to leave).
  const std::vector<Case> cases = {
      {"join", "@b:x", std::nullopt, "join", K::joined},
      {"leave", "@b:x", "join", "leave", K::left},
      {"kick", "@a:x", "join", "leave", K::kicked},
      {"ban after join", "@a:x", "join", "ban", K::kicked_and_banned},
      {"unban", "@a:x", "ban", "leave", K::unbanned},
      {"invite", "@a:x", std::nullopt, "invite", K::invited},
      {"accept", "@b:x", "invite", "join", K::invitation_accepted},
      {"reject", "@b:x", "invite", "leave", K::invitation_rejected},
      {"revoke", "@a:x", "invite", "leave", K::invitation_revoked},
      {"knock", "@b:x", std::nullopt, "knock", K::knocked},
  };
  for (const auto& c : cases) {
    json e = {{"type", "m.room.member"}, {"sender", c.sender}, {"state_key", "@b:x"},
              {"content", {{"membership", c.now}}}};
    // Without a previous membership the event gets no unsigned block at all, as with a first join,
    // invite or knock.
    if (c.before) e["unsigned"] = {{"prev_content", {{"membership", *c.before}}}};
    auto content = parse_event_content(e);
    EXPECT_EQ(std::get<MembershipChange>(content).change, c.kind) << c.name;
  }
  // Membership is join before and after, so only the profile can differ and the result must be a
  // ProfileChange, not a MembershipChange.
  json rename = {{"type", "m.room.member"}, {"sender", "@b:x"}, {"state_key", "@b:x"},
                 {"content", {{"membership", "join"}, {"displayname", "New"}}},
                 {"unsigned", {{"prev_content", {{"membership", "join"}, {"displayname", "Old"}}}}}};
  const auto content = parse_event_content(rename);
  const auto& p = std::get<ProfileChange>(content);
  EXPECT_EQ(p.display_name->old_value, "Old");
  EXPECT_EQ(p.display_name->new_value, "New");
  // Neither side has an avatar, so that change stays unset instead of holding two empty values.
  EXPECT_FALSE(p.avatar_url);
}

}  // namespace
}  // namespace matrix::timeline
