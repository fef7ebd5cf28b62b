/*
 * Checks how timeline items become page records, judged by the JSON those records produce. A test
 * makes an item with remote(), edits it in place through event_of() or msg_like(), and usually
 * passes it to build(), which chains build_timeline_item and timeline_item_json. Comparisons of
 * dump() pin key order and explicit nulls, while comparisons by key look at one field. An item is
 * often rebuilt after further edits, so the order of statements within a test matters.
 */
#include "src/model/timeline_item.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {
namespace tl = matrix::timeline;
using nlohmann::json;

// The viewing account. The same id is used as the sender of own events, as a reaction sender and
// as a reader, since each of these is treated differently for the user.
constexpr std::string_view kMe = "@me:example.org";

// An event as received from the server, from Bob unless a sender is given. The content must be
// moved in by the caller or built in place, as the parameter is taken by value.
tl::TimelineItem remote(tl::TimelineItemContent content, std::string sender = "@bob:example.org") {
  tl::EventTimelineItem event;
  event.sender = std::move(sender);
  // The profile stays Bob's whatever sender is passed, so a test that cares about the shown name
  // has to replace it.
  event.sender_profile = tl::Profile{"Bob", false, "mxc://example.org/bob"};
  event.timestamp = 1700000000000;
  event.content = std::move(content);
  // The own flag is computed from event.sender, so this has to follow the assignment of the
  // sender. Passing kMe is what makes an event the user's own.
  event.origin = tl::RemoteEvent{"$event", {}, event.sender == kMe, false};
  return {"item-1", std::move(event)};
}

// Only the message itself is filled in. Reactions, reply and thread details stay empty until a
// test sets them through msg_like().
tl::TimelineItemContent text(std::string body) {
  return tl::MsgLikeContent{tl::Message{tl::TextMessage{std::move(body), {}}}, {}, {}, {}, {}};
}

// Returns a reference into the item, so edits show up in the next build(). std::get throws for a
// virtual item, which holds no event.
tl::EventTimelineItem& event_of(tl::TimelineItem& item) { return std::get<tl::EventTimelineItem>(item.kind); }
// The cast gives std::get the variant type that TimelineItemContent names. The reference becomes
// stale once the event's content is replaced by another alternative.
tl::MsgLikeContent& msg_like(tl::TimelineItem& item) {
  return std::get<tl::MsgLikeContent>(static_cast<tl::TimelineItemContent::variant&>(event_of(item).content));
}

json build(const tl::TimelineItem& item, std::uint64_t now = 0) {
  auto record = build_timeline_item(kMe, item, now);
  return record ? timeline_item_json(*record) : json("<none>");
}

// The whole record is spelled out, so adding, removing or renaming a field has to be matched here.
// nlohmann::json keeps object keys sorted, hence "editable" before "edited" and "sender" before
// "senderAvatar". The avatar is expected as the text of a media key computed from the profile's
// URI.
TEST(TimelineItemRecord, GoldenMessageShowsAscendingKeysAndNulls) {
  auto item = remote(text("hello"));
  EXPECT_EQ(build(item).dump(),
            R"({"body":{"emote":false,"html":null,"notice":false,"text":"hello","type":"text"},)"
            R"("editable":false,"edited":false,"eventId":"$event","highlight":false,"id":"item-1",)"
            R"("inThread":false,"isOwn":false,"kind":"message","plain":"hello","reactions":[],"readBy":[],)"
            R"("replyTo":null,"sender":"@bob:example.org","senderAvatar":")" +
                media_key_for_text("mxc://example.org/bob") +
                R"(","senderName":"Bob","status":"sent","thread":null,"ts":1700000000000})");
}

// These items have no event behind them, so their records carry no sender. Only the day divider
// brings a timestamp; the other two are an id and a kind.
TEST(TimelineItemRecord, VirtualItems) {
  EXPECT_EQ(build({"d1", tl::VirtualItem{tl::DayDivider{1699990000000}}}).dump(),
            R"({"id":"d1","kind":"day","ts":1699990000000})");
  EXPECT_EQ(build({"r1", tl::VirtualItem{tl::ReadMarker{}}}).dump(), R"({"id":"r1","kind":"readMarker"})");
  EXPECT_EQ(build({"s1", tl::VirtualItem{tl::TimelineStart{}}}).dump(), R"({"id":"s1","kind":"start"})");
}

TEST(TimelineItemRecord, StateItems) {
  // The membership content names Bobby while the sender's profile says Bob, which shows that the
  // sentence prefers the name in the content.
  auto joined = remote(tl::MembershipChange{"@bob:example.org", tl::MemberContent{"join", "Bobby", {}, {}}, {},
                                            tl::MembershipChangeKind::joined});
  EXPECT_EQ(build(joined).dump(),
            R"({"id":"item-1","kind":"state","membership":true,"sender":"@bob:example.org","text":"Bobby joined",)"
            R"("ts":1700000000000})");
  // A profile change counts as a membership item, just like a join. Its sentence takes both names
  // from the change, not from the sender's profile.
  auto renamed = remote(tl::ProfileChange{"@bob:example.org", tl::Change<std::string>{"Bob", "Robert"}, {}});
  EXPECT_EQ(build(renamed)["text"], "Bob is now Robert");
  EXPECT_EQ(build(renamed)["membership"], true);
  // Other state has no name of its own, so the sentence falls back to the sender's profile name.
  auto topic = remote(tl::OtherState{"m.room.topic", ""});
  EXPECT_EQ(build(topic)["text"], "Bob changed the topic");
  EXPECT_EQ(build(topic)["membership"], false);
  // A call invite is not room state, yet it is shown as a state item.
  auto call = remote(tl::CallInvite{});
  EXPECT_EQ(build(call)["text"], "📞 Bob started a call");
  EXPECT_EQ(build(call)["membership"], false);
}

TEST(TimelineItemRecord, ItemsWithoutRecord) {
  // Elements of an initializer list are const, so each is copied into content, and that copy can
  // then be moved into remote(). The profile change holds neither a new name nor a new avatar, and
  // m.room.canonical_alias has no sentence, unlike m.room.topic above.
  for (tl::TimelineItemContent content :
       {tl::TimelineItemContent{tl::MsgLikeContent{tl::OtherMessageLike{"org.example.custom"}, {}, {}, {}, {}}},
        tl::TimelineItemContent{tl::FailedToParseMessageLike{"m.room.message", "bad"}},
        tl::TimelineItemContent{tl::FailedToParseState{"m.room.name", "", "bad"}},
        tl::TimelineItemContent{tl::OtherState{"m.room.canonical_alias", ""}},
        tl::TimelineItemContent{tl::MembershipChange{"@x:y", {}, {}, tl::MembershipChangeKind::knock_denied}},
        tl::TimelineItemContent{tl::ProfileChange{"@x:y", {}, {}}}}) {
    EXPECT_FALSE(build_timeline_item(kMe, remote(std::move(content)), 0));
  }
}

TEST(TimelineItemRecord, LocalEchoSendStates) {
  // The sender has to be kMe here, as a local echo is the user's own unsent or just sent message.
  auto item = remote(text("draft"), std::string(kMe));
  auto& event = event_of(item);
  struct Case {
    tl::SendState state;
    json event_id;
    std::string status;
  } cases[] = {
      {tl::NotSentYet{}, nullptr, "sending"},
      {tl::SendingFailed{"timeout", true}, nullptr, "failed"},
      {tl::SendingFailed{"forbidden", false}, nullptr, "failed"},
      {tl::Sent{"$new"}, "$new", "sent"},
  };
  // The event id is null until the Sent state supplies one. Both values of the flag in
  // SendingFailed give "failed", so the page does not see the difference. The message stays
  // editable in every state.
  for (const auto& c : cases) {
    // Replaces the remote origin that remote() set. event refers into item, so build(item) sees
    // the new state.
    event.origin = tl::LocalEcho{"txn1", c.state};
    auto j = build(item);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["eventId"], c.event_id);
    EXPECT_EQ(j["isOwn"], true);
    EXPECT_EQ(j["highlight"], false);
    EXPECT_EQ(j["readBy"], json::array());
    EXPECT_EQ(j["editable"], true);
  }
}

TEST(TimelineItemRecord, SenderNameAndAvatar) {
  auto item = remote(text("x"));
  auto& event = event_of(item);
  // A name that is present but empty is kept as "" and does not fall back to the user id. An
  // avatar that is not a content URI becomes null.
  event.sender_profile = tl::Profile{"", false, "not a content uri"};
  EXPECT_EQ(build(item)["senderName"], "");
  EXPECT_EQ(build(item)["senderAvatar"], nullptr);
  // Without a profile, or below with a profile that has no name, the full user id is shown, not
  // its localpart.
  event.sender_profile.reset();
  EXPECT_EQ(build(item)["senderName"], "@bob:example.org");
  EXPECT_EQ(build(item)["senderAvatar"], nullptr);
  event.sender_profile = tl::Profile{{}, false, {}};
  EXPECT_EQ(build(item)["senderName"], "@bob:example.org");
}

TEST(TimelineItemRecord, ReactionsListTenSendersButCountAll) {
  auto item = remote(text("x"));
  tl::ReactionGroup thumbs{"👍", {}};
  // The user is the eleventh of twelve senders, just past the ten that are listed. "mine" can
  // therefore be true only if it is worked out from the full list, as is the count of 12.
  for (int i = 1; i <= 12; ++i)
    thumbs.senders.push_back({i == 11 ? std::string(kMe) : "@u" + std::to_string(i) + ":x", 0});
  // Groups keep their order, and a key that is an image URI is passed on unchanged.
  msg_like(item).reactions = {thumbs, tl::ReactionGroup{"mxc://example.org/img", {{"@bob:example.org", 1}}}};
  auto reactions = build(item)["reactions"];
  ASSERT_EQ(reactions.size(), 2u);
  EXPECT_EQ(reactions[0]["key"], "👍");
  EXPECT_EQ(reactions[0]["count"], 12);
  EXPECT_EQ(reactions[0]["mine"], true);
  EXPECT_EQ(reactions[0]["senders"].size(), 10u);
  EXPECT_EQ(reactions[0]["senders"][0], "@u1:x");
  EXPECT_EQ(reactions[0]["senders"][9], "@u10:x");
  EXPECT_EQ(reactions[1].dump(), R"({"count":1,"key":"mxc://example.org/img","mine":false,"senders":["@bob:example.org"]})");
}

TEST(TimelineItemRecord, ReadByExcludesSenderAndMeAndStopsAtEight) {
  auto item = remote(text("x"));
  auto& receipts = std::get<tl::RemoteEvent>(event_of(item).origin).read_receipts;
  // The sender and the user come first among 13 receipts. Both are skipped without using up a
  // place, so the eight shown are r1 to r8; cutting to eight before filtering would leave only
  // six.
  receipts.push_back({"@bob:example.org", 1});
  receipts.push_back({std::string(kMe), 2});
  for (int i = 1; i <= 11; ++i) receipts.push_back({"@r" + std::to_string(i) + ":example.org", 3});
  auto read_by = build(item)["readBy"];
  ASSERT_EQ(read_by.size(), 8u);
  EXPECT_EQ(read_by[0].dump(), R"({"avatar":null,"name":"r1","userId":"@r1:example.org"})");
  EXPECT_EQ(read_by[7]["userId"], "@r8:example.org");
}

TEST(TimelineItemRecord, ReplyPreview) {
  auto item = remote(text("answer"));
  auto& content = msg_like(item);
  // While the original is loading, and also when loading failed, the record still has its event
  // id, so the reply can be drawn without sender or text.
  content.in_reply_to = tl::InReplyToDetails{"$orig", tl::Loading{}};
  EXPECT_EQ(build(item)["replyTo"].dump(), R"({"eventId":"$orig","sender":null,"text":null})");
  content.in_reply_to->event = tl::LoadFailed{"not found"};
  EXPECT_EQ(build(item)["replyTo"]["sender"], nullptr);

  // Embedded content is held by shared pointer. A redacted original still gets a text, unlike
  // content that has no preview at all.
  auto deleted = std::make_shared<tl::TimelineItemContent>(tl::MsgLikeContent{tl::Redacted{}, {}, {}, {}, {}});
  content.in_reply_to->event = tl::EmbeddedEvent{"$orig", "@carol:x", tl::Profile{"Carol", false, {}}, 1, deleted};
  EXPECT_EQ(build(item)["replyTo"].dump(), R"({"eventId":"$orig","sender":"Carol","text":"Message deleted"})");
  // Without the sender's profile: the user id. Content without a preview: null text.
  auto state = std::make_shared<tl::TimelineItemContent>(tl::OtherState{"m.room.name", ""});
  content.in_reply_to->event = tl::EmbeddedEvent{"$orig", "@carol:x", {}, 1, state};
  EXPECT_EQ(build(item)["replyTo"].dump(), R"({"eventId":"$orig","sender":"@carol:x","text":null})");
}

TEST(TimelineItemRecord, ThreadBadgeAndInThread) {
  auto root = remote(text("root"));
  // The reply count comes from the summary itself and is known before the latest reply is loaded.
  msg_like(root).thread_summary = tl::ThreadSummary{5, tl::NotLoaded{}};
  auto j = build(root);
  EXPECT_EQ(j["thread"].dump(), R"({"count":5,"latestSender":null,"latestText":null})");
  EXPECT_EQ(j["inThread"], false);

  auto latest = std::make_shared<tl::TimelineItemContent>(text("latest reply"));
  msg_like(root).thread_summary->latest_event =
      tl::EmbeddedEvent{"$latest", "@dan:x", tl::Profile{"Dan", false, {}}, 2, latest};
  EXPECT_EQ(build(root)["thread"].dump(), R"({"count":5,"latestSender":"Dan","latestText":"latest reply"})");

  auto reply = remote(text("in thread"));
  // The two fields have separate sources: thread_root sets inThread on a reply, and thread_summary
  // gives the root its badge.
  msg_like(reply).thread_root = "$root";
  EXPECT_EQ(build(reply)["inThread"], true);
  EXPECT_EQ(build(reply)["thread"], nullptr);
}

TEST(TimelineItemRecord, PlainEditedEditableHighlight) {
  // Wraps a kind in an event sent by the user, since otherwise nothing would be editable and that
  // column would prove nothing.
  auto own = [](tl::MsgLikeKind kind) {
    auto item = remote(tl::MsgLikeContent{std::move(kind), {}, {}, {}, {}}, std::string(kMe));
    return item;
  };
  // plain is the raw body, spaces and markup included. For media it is the caption, meaning a body
  // that differs from the file name: "look" with "a.png" gives "look", while "a.png" with "a.png"
  // gives null. With no file name the body counts as the name. Such media stay editable even
  // without a caption.
  struct Case {
    std::string name;
    tl::MsgLikeKind kind;
    json plain;
    bool edited, editable;
  } cases[] = {
      {"text", tl::Message{tl::TextMessage{" raw *md* ", {}}, true}, " raw *md* ", true, true},
      {"emote", tl::Message{tl::EmoteMessage{"waves", {}}}, "waves", false, true},
      {"notice", tl::Message{tl::NoticeMessage{"bot", {}}}, "bot", false, false},
      {"image with caption", tl::Message{tl::ImageMessage{"look", {}, "a.png", "mxc://x/a", {}}}, "look", false, true},
      {"image named by body", tl::Message{tl::ImageMessage{"a.png", {}, "a.png", "mxc://x/a", {}}}, nullptr, false,
       true},
      {"file without name", tl::Message{tl::FileMessage{"a.pdf", {}, {}, "mxc://x/f", {}}}, nullptr, false, true},
      {"location", tl::Message{tl::LocationMessage{"here", "geo:1,2", {}}}, nullptr, false, false},
      {"sticker", tl::Sticker{"s", {}, "mxc://x/s"}, nullptr, false, false},
      {"redacted", tl::Redacted{}, nullptr, false, false},
      {"undecryptable", tl::UnableToDecrypt{tl::UtdReason::missing_room_key, "sess"}, nullptr, false, false},
      {"live location", tl::LiveLocation{}, nullptr, false, false},
  };
  for (auto& c : cases) {
    auto j = build(own(c.kind));
    EXPECT_EQ(j["plain"], c.plain) << c.name;
    EXPECT_EQ(j["edited"], c.edited) << c.name;
    EXPECT_EQ(j["editable"], c.editable) << c.name;
  }

  // An own poll can be edited only while it has no votes and has not ended.
  tl::Poll poll;
  poll.question = "q";
  poll.answers = {{"a0", "x"}, {"a1", "y"}};
  poll.has_been_edited = true;
  auto unanswered = build(own(poll));
  EXPECT_EQ(unanswered["editable"], true);
  EXPECT_EQ(unanswered["edited"], true);
  poll.votes = {{"a0", {"@bob:example.org"}}};
  EXPECT_EQ(build(own(poll))["editable"], false);  // someone voted
  // Votes are cleared first, so the end time alone has to make the poll uneditable.
  poll.votes.clear();
  poll.end_time = 1;
  EXPECT_EQ(build(own(poll))["editable"], false);  // ended

  // Someone else's message is never editable; their highlight flag is passed on.
  auto other = remote(text("hi @me"));
  std::get<tl::RemoteEvent>(event_of(other).origin).is_highlighted = true;
  EXPECT_EQ(build(other)["editable"], false);
  EXPECT_EQ(build(other)["highlight"], true);
}

TEST(TimelineItemRecord, LocalpartOfUserIds) {
  EXPECT_EQ(user_localpart("@alice:example.org"), "alice");
  // The cut is at the first colon, so a server name with a port does not leak into the localpart.
  // With no colon, everything after the "@" is kept.
  EXPECT_EQ(user_localpart("@a:b:8448"), "a");
  EXPECT_EQ(user_localpart("@nocolon"), "nocolon");
}

}  // namespace
}  // namespace velto
