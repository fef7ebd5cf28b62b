// Writing into a conversation through the command dispatcher, as the page does, against the real test
// homeserver, with the test peer reading what arrives on the other side of an encrypted room.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix/send/send_queue.hpp"
#include "runtime/executor.hpp"
#include "tests/support/app_session.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::item_by_event;
using testing::PeerProcess;

// Returns the first message item whose text is exactly `text`, or null when there is none. The
// pointer points into `items`, so it is good only while that array lives. The kind is tested first
// because `value` throws when it is called on something that is not an object, and only message
// items are relied on to have an object as body.
const json* by_text(const json& items, const std::string& text) {
  for (const auto& item : items)
    if (item["kind"] == "message" && item["body"].value("text", "") == text) return &item;
  return nullptr;
}

// Finds a poll by its question, with the same null result and pointer lifetime as by_text. The
// order of the tests matters: `question` is read with the const operator[], which must not be used
// on an absent key, so the body has to be known as a poll first.
const json* by_question(const json& items, const std::string& question) {
  for (const auto& item : items)
    if (item["kind"] == "message" && item["body"].value("type", "") == "poll" && item["body"]["question"] == question)
      return &item;
  return nullptr;
}

// The shared steps of the tests below. Each test signs us in, logs in a peer and then calls
// joined_room, after which commands go out through `call` or `ok`. Results are checked from two
// sides: wait_items looks at our own view, wait_message and peer_events at what the peer received.
class SendSynapseTest : public testing::HomeserverTest {
 protected:
  // Runs a command that must succeed. ASSERT_TRUE returns only from this helper, so a refused
  // command marks the test as failed but the test body carries on, and later waits may then fail
  // as a consequence.
  void ok(const std::string& name, json payload) {
    auto a = call(name, payload);
    ASSERT_TRUE(a.ok) << name << ": " << a.text;
  }

  // A room the peer made (encrypted) and we joined, open as our live view. The peer has seen our
  // join: a message it sent before that would have its room key shared without our device, and
  // the key it shares with us later starts after that message.
  std::string joined_room(PeerProcess& peer, const std::string& me) {
    const std::string room = peer.call("create_room", {{"invite", {me}}, {"name", "send"}})["room_id"];
    join(room);
    peer.call("wait_message", {{"room_id", room}, {"type", "m.room.member"}, {"sender", me}});
    // The room id is also used as the view id. That is why the tests pass `room` both as `viewId`
    // in commands and as the first argument of wait_items.
    auto opened = open_view({{"viewId", room}, {"roomId", room}, {"kind", "live"}});
    // EXPECT rather than ASSERT: a fatal assertion contains a plain `return;`, which does not
    // compile in a function that returns a string.
    EXPECT_TRUE(opened.ok) << opened.text;
    return room;
  }

  // Our message's event id once the server has accepted it.
  std::string sent_id(const std::string& room, const std::string& text) {
    // The text can show up as a local echo before the server has answered, so finding the item is
    // not enough. The wait goes on until `eventId` holds a string.
    auto items = wait_items(room, [&](const json& items) {
      const json* m = by_text(items, text);
      return m && (*m)["eventId"].is_string();
    });
    // The search is repeated on the returned array, which is the one that outlives the lambda.
    // When the text is not in it the result is an empty string, and a caller would then send that
    // as the event id.
    const json* m = by_text(items, text);
    return m ? (*m)["eventId"].get<std::string>() : std::string();
  }

  // The events of `type` from `sender` that the peer has seen, once there are `count` of them.
  static std::vector<json> peer_events(PeerProcess& peer, const std::string& room, const std::string& sender,
                                       const std::string& type, std::size_t count = 1) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      peer.call("whoami");  // reads what the peer has written meanwhile
      // The scan starts from the peer's first event in every round, so the list has to start empty
      // too. Without this, one matching event seen in two rounds would be counted twice and
      // satisfy a `count` of 2.
      out.clear();
      for (const auto& e : peer.events())
        if (e.value("event", "") == "timeline" && e.value("room_id", "") == room && e.value("sender", "") == sender &&
            e.value("type", "") == type)
          out.push_back(e);
      // There may be more than `count` events here. All of them are returned, so that a caller
      // comparing the size exactly also notices a surplus one.
      if (out.size() >= count) return out;
      std::this_thread::sleep_for(200ms);
    }
    // After 60 seconds the shorter list is returned without a failure of its own. Callers
    // therefore have to check the size before they index into it.
    return out;
  }
};

// Each case pairs a send_message payload with the whole content the peer must decrypt. The
// contents are compared for equality, so an extra field fails a case just as a missing one does.
TEST_F(SendSynapseTest, EachContentRuleArrivesAtThePeerExactly) {
  const std::string me = sign_in();
  PeerProcess alice;
  const std::string alice_id = testing::peer_login(alice, homeserver, "alice")["user_id"];
  const std::string room = joined_room(alice, me);
  const std::string asked = alice.call("send", {{"room_id", room}, {"body", "a question"}})["event_id"];
  const std::string root = alice.call("send", {{"room_id", room}, {"body", "thread root"}})["event_id"];
  // A peer message inside the thread started by `root`. A later case replies to it without naming
  // the thread, and the expected content must still carry `root` as the thread's event id.
  const std::string in_thread =
      alice.call("send", {{"room_id", room},
                          {"content",
                           {{"msgtype", "m.text"},
                            {"body", "inside"},
                            {"m.relates_to",
                             {{"rel_type", "m.thread"}, {"event_id", root}, {"is_falling_back", true},
                              {"m.in_reply_to", {{"event_id", root}}}}}}}})["event_id"];
  wait_items(room, [&](const json& items) { return by_text(items, "a question") != nullptr; });

  // A Markdown link to the peer. The expected `body` keeps this source text, while
  // `formatted_body` holds the anchor made from it.
  const std::string link = "[Alice](https://matrix.to/#/" + alice_id + ")";
  const json html = "org.matrix.custom.html";
  struct Case {
    json message;
    json expected;
  };
  // Plain words get no `format` or `formatted_body`, but `m.mentions` is there in every case, as
  // an empty object if nobody is mentioned. In the mention case the list of three, the peer twice
  // and "not-a-user", comes out as one user id. For /shrug the spaces around "two words" go and
  // the shrug follows after one space. The reply inside a thread has `is_falling_back` false,
  // since it is a real reply and not just a fallback for older clients.
  const std::vector<Case> cases = {
      {{{"body", "just words"}}, {{"msgtype", "m.text"}, {"body", "just words"}, {"m.mentions", json::object()}}},
      {{{"body", "some **bold**"}},
       {{"msgtype", "m.text"}, {"body", "some **bold**"}, {"format", html},
        {"formatted_body", "some <strong>bold</strong>"}, {"m.mentions", json::object()}}},
      {{{"body", "/me waves"}}, {{"msgtype", "m.emote"}, {"body", "waves"}, {"m.mentions", json::object()}}},
      {{{"body", "/shrug  two words  "}},
       {{"msgtype", "m.text"}, {"body", "two words \xC2\xAF\\_(\xE3\x83\x84)_/\xC2\xAF"}, {"m.mentions", json::object()}}},
      {{{"body", "/plain *as is*"}}, {{"msgtype", "m.text"}, {"body", "*as is*"}, {"m.mentions", json::object()}}},
      {{{"body", "/html <b>raw</b><script>x</script>"}},
       {{"msgtype", "m.text"}, {"body", "<b>raw</b><script>x</script>"}, {"format", html},
        {"formatted_body", "<b>raw</b><script>x</script>"}, {"m.mentions", json::object()}}},
      {{{"body", link + " look @room"}, {"mentions", {alice_id, alice_id, "not-a-user"}}, {"mentionRoom", true}},
       {{"msgtype", "m.text"}, {"body", link + " look @room"}, {"format", html},
        {"formatted_body", "<a href=\"https://matrix.to/#/" + alice_id + "\">Alice</a> look @room"},
        {"m.mentions", {{"user_ids", {alice_id}}, {"room", true}}}}},
      {{{"body", "an answer"}, {"replyTo", asked}},
       {{"msgtype", "m.text"}, {"body", "an answer"}, {"m.mentions", json::object()},
        {"m.relates_to", {{"m.in_reply_to", {{"event_id", asked}}}}}}},
      {{{"body", "answer in thread"}, {"replyTo", in_thread}},
       {{"msgtype", "m.text"}, {"body", "answer in thread"}, {"m.mentions", json::object()},
        {"m.relates_to",
         {{"rel_type", "m.thread"}, {"event_id", root}, {"is_falling_back", false},
          {"m.in_reply_to", {{"event_id", in_thread}}}}}}},
  };
  // Everything is sent before the first wait. This works because the peer looks a message up by
  // its expected body, and those bodies differ from case to case.
  for (const auto& c : cases) ok("send_message", {{"viewId", room}, {"message", c.message}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    auto got = alice.call("wait_message", {{"room_id", room}, {"sender", me}, {"body", c.expected["body"]}});
    EXPECT_TRUE(got["encrypted"].get<bool>()) << "nothing goes out in the clear";
    EXPECT_EQ(got["content"], c.expected);
  }
  // A reply target that is no event id is refused before anything is queued.
  auto bad = call("send_message", {{"viewId", room}, {"message", {{"body", "x"}, {"replyTo", "nope"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "leading sigil is incorrect or missing");
}

// The steps share one room and build on each other: `original` is edited and then reacted to,
// `quick` is reacted to and then redacted. The peer's list of events only grows, so the second
// reaction and the second redaction are found at index 1. A new step that sends either kind shifts
// these counts.
TEST_F(SendSynapseTest, EditsReactionsAndRedactionsOfSentAndUnsentMessages) {
  const std::string me = sign_in();
  PeerProcess alice;
  testing::peer_login(alice, homeserver, "alice");
  const std::string room = joined_room(alice, me);
  // Completes a query with the room and our user id, so that an event of the peer's own cannot
  // match it. The query is taken by value because it is changed here.
  auto from_me = [&](json query) {
    query["room_id"] = room;
    query["sender"] = me;
    return alice.call("wait_message", query);
  };

  // An edit of a sent message.
  ok("send_message", {{"viewId", room}, {"message", {{"body", "original"}}}});
  const std::string original = sent_id(room, "original");
  ok("edit_message", {{"viewId", room}, {"eventId", original}, {"message", {{"body", "*changed*"}}}, {"caption", false}});
  // The outer body of an edit is the new source text behind "* ", so "*changed*" is looked up as
  // "* *changed*". The text without that prefix is in `m.new_content`.
  auto edit = from_me({{"body", "* *changed*"}});
  // The parentheses around the json value are needed: the preprocessor does not treat braces as
  // grouping, and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(edit["content"]["m.new_content"],
            (json{{"msgtype", "m.text"}, {"body", "*changed*"}, {"format", "org.matrix.custom.html"},
                  {"formatted_body", "<em>changed</em>"}, {"m.mentions", json::object()}}));
  EXPECT_EQ(edit["content"]["m.relates_to"], (json{{"rel_type", "m.replace"}, {"event_id", original}}));

  // A caption edit of a media message keeps the file.
  json image{{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", "mxc://localhost/cat"}, {"info", {{"mimetype", "image/png"}}}};
  // The content goes directly into the room's send queue, past the command dispatcher, so an image
  // message can exist without a file being uploaded for its mxc URL.
  runtime::block_on(matrix::send::SendQueues::of(client())->room(room)->send("m.room.message", image));
  auto image_items = wait_items(room, [&](const json& items) {
    for (const auto& i : items)
      if (i["kind"] == "message" && i["body"]["type"] == "image" && i["eventId"].is_string()) return true;
    return false;
  });
  // The wait above only tells that the image has an event id; this second pass picks the id out of
  // the returned items. The loop does not stop at a match, which is fine as long as the room has a
  // single image.
  std::string image_id;
  for (const auto& i : image_items)
    if (i["kind"] == "message" && i["body"]["type"] == "image") image_id = i["eventId"];
  ok("edit_message", {{"viewId", room}, {"eventId", image_id}, {"message", {{"body", "a **cat**"}}}, {"caption", true}});
  auto caption = from_me({{"body", "* a **cat**"}});
  // The caption takes over `body`, and the old body "cat.png" moves to `filename`. The URL must
  // survive, because the new content replaces the old one as a whole.
  EXPECT_EQ(caption["content"]["m.new_content"]["body"], "a **cat**");
  EXPECT_EQ(caption["content"]["m.new_content"]["filename"], "cat.png");
  EXPECT_EQ(caption["content"]["m.new_content"]["url"], "mxc://localhost/cat");
  EXPECT_EQ(caption["content"]["m.new_content"]["formatted_body"], "a <strong>cat</strong>");

  // A reaction on, then off again.
  ok("react", {{"viewId", room}, {"eventId", original}, {"key", "👍"}});
  auto reaction = from_me({{"type", "m.reaction"}});
  EXPECT_EQ(reaction["content"]["m.relates_to"],
            (json{{"rel_type", "m.annotation"}, {"event_id", original}, {"key", "👍"}}));
  // Taking it away needs the reaction's own event id, which our timeline has once the server
  // accepted it.
  wait_items(room, [&](const json& items) {
    const json* m = item_by_event(items, original);
    // The list must be known to be non-empty before `[0]`, as reading past the end of a const json
    // array is undefined.
    return m && !(*m)["reactions"].empty() && (*m)["reactions"][0]["mine"] == true;
  });
  // The condition above sees that the reaction is ours, but not whether its event id has arrived.
  // With nothing to wait on for that, a fixed pause gives it time.
  std::this_thread::sleep_for(1s);
  // The same command with the same key acts as a toggle: the first call sent a reaction, this one
  // must send a redaction of it and not a second reaction.
  ok("react", {{"viewId", room}, {"eventId", original}, {"key", "👍"}});
  EXPECT_EQ(peer_events(alice, room, me, "m.room.redaction").size(), 1u);
  wait_items(room, [&](const json& items) {
    const json* m = item_by_event(items, original);
    return m && (*m)["reactions"].empty();
  });

  // A reaction on a message named by its local echo's item id, right after it was queued.
  ok("send_message", {{"viewId", room}, {"message", {{"body", "quick"}}}});
  auto quick_items = wait_items(room, [&](const json& items) { return by_text(items, "quick") != nullptr; });
  // This is the item's `id`, which exists from the moment of queuing, and not its `eventId`.
  const std::string quick_item = (*by_text(quick_items, "quick"))["id"];
  ok("react", {{"viewId", room}, {"eventId", quick_item}, {"key", "🎉"}});
  const std::string quick = sent_id(room, "quick");
  // Two are expected because the thumbs-up from before is still among the events the peer has
  // recorded, although it was taken away. The new reaction must name the real event id of "quick",
  // even though the command was given the item id.
  auto reactions = peer_events(alice, room, me, "m.reaction", 2);
  ASSERT_EQ(reactions.size(), 2u);
  EXPECT_EQ(reactions[1]["content"]["m.relates_to"], (json{{"rel_type", "m.annotation"}, {"event_id", quick}, {"key", "🎉"}}));
  wait_items(room, [&](const json& items) {
    const json* m = by_text(items, "quick");
    return m && !(*m)["reactions"].empty() && (*m)["reactions"][0]["key"] == "🎉";
  });

  // Redaction of a sent message.
  ok("redact", {{"viewId", room}, {"eventId", quick}, {"reason", "oops"}});
  auto redactions = peer_events(alice, room, me, "m.room.redaction", 2);
  ASSERT_EQ(redactions.size(), 2u);
  EXPECT_EQ(redactions[1]["content"]["reason"], "oops");
  wait_items(room, [&](const json& items) { return by_text(items, "quick") == nullptr; });

  // A message the server refuses (too large) fails alone: the next one goes out, and the failed
  // one, never sent, is withdrawn by its item id.
  const std::string huge(70'000, 'x');
  ok("send_message", {{"viewId", room}, {"message", {{"body", huge}}}});
  ok("send_message", {{"viewId", room}, {"message", {{"body", "after the refused one"}}}});
  from_me({{"body", "after the refused one"}});
  auto failed_items = wait_items(room, [&](const json& items) {
    const json* m = by_text(items, huge);
    return m && (*m)["status"] == "failed";
  });
  const std::string failed_item = (*by_text(failed_items, huge))["id"];
  ok("redact", {{"viewId", room}, {"eventId", failed_item}});
  wait_items(room, [&](const json& items) { return by_text(items, huge) == nullptr; });
  // The item is gone after the first withdrawal, so naming it again must be an error and not a
  // silent success.
  auto again = call("redact", {{"viewId", room}, {"eventId", failed_item}});
  EXPECT_FALSE(again.ok);
}


TEST_F(SendSynapseTest, PollsAreCreatedVotedOnAndEnded) {
  const std::string me = sign_in();
  PeerProcess alice;
  testing::peer_login(alice, homeserver, "alice");
  const std::string room = joined_room(alice, me);
  // Waits until our view shows the poll with an event id and a body that passes `check`. The check
  // runs last, so it can read the poll's fields without testing for them. It returns a copy of the
  // item, or a null value if the question is not found.
  auto poll_in = [&](const std::string& question, const std::function<bool(const json&)>& check) {
    auto items = wait_items(room, [&](const json& items) {
      const json* poll = by_question(items, question);
      return poll && (*poll)["eventId"].is_string() && check((*poll)["body"]);
    });
    const json* poll = by_question(items, question);
    return poll ? *poll : json();
  };
  // Reduces a poll body to one pair per answer, its vote count and whether we chose it, in the
  // order of the answers. One vote each on two answers, with ours on the first, gives {{1, true},
  // {1, false}}.
  auto votes = [](const json& body) {
    std::vector<std::pair<std::uint64_t, bool>> out;
    for (const auto& a : body["answers"]) out.emplace_back(a["votes"].get<std::uint64_t>(), a["mine"].get<bool>());
    return out;
  };
  using Votes = std::vector<std::pair<std::uint64_t, bool>>;

  // Refusals: arguments first, then the view, then the answer rule or the poll's id; nothing is sent.
  const json answers = {"Pizza", "  ", " Soup "};
  struct Refused {
    std::string command;
    json args;
    std::string text;
  };
  // The rows pin down the order of the checks. The one for the view "nowhere" also has too few
  // answers, yet it must report the view. In the row after it the two blank answers do not count,
  // which leaves one. 4294967296 is one more than a u32 can hold. The literal "20 answers" is kept
  // apart from the escape before it, since a hex escape would otherwise take in the digits 2 and
  // 0.
  const std::vector<Refused> refused = {
      {"create_poll", {{"viewId", room}, {"question", "q"}, {"answers", answers}, {"disclosed", true}, {"max", -1}},
       "invalid args `max` for command `create_poll`: invalid value: integer `-1`, expected u32"},
      {"create_poll", {{"viewId", room}, {"question", "q"}, {"answers", answers}, {"disclosed", true}, {"max", 1.5}},
       "invalid args `max` for command `create_poll`: invalid type: floating point `1.5`, expected u32"},
      {"create_poll",
       {{"viewId", room}, {"question", "q"}, {"answers", answers}, {"disclosed", true}, {"max", 4294967296}},
       "invalid args `max` for command `create_poll`: invalid value: integer `4294967296`, expected u32"},
      {"create_poll", {{"viewId", room}, {"question", "q"}, {"answers", nullptr}, {"disclosed", true}, {"max", 1}},
       "invalid args `answers` for command `create_poll`: invalid type: null, expected a sequence"},
      {"create_poll", {{"viewId", room}, {"question", "q"}, {"answers", answers}, {"max", 1}},
       "invalid args `disclosed` for command `create_poll`: command create_poll missing required key disclosed"},
      {"create_poll", {{"viewId", "nowhere"}, {"question", "q"}, {"answers", {"one"}}, {"disclosed", true}, {"max", 1}},
       "This conversation isn't open"},
      {"create_poll", {{"viewId", room}, {"question", "q"}, {"answers", {"one", " ", "\t"}}, {"disclosed", true}, {"max", 1}},
       "A poll needs 2\xE2\x80\x93" "20 answers"},
      {"vote", {{"viewId", room}, {"pollId", "poll"}, {"answers", {"a0"}}}, "invalid event id: it must start with '$'"},
      {"vote", {{"viewId", room}, {"pollId", "$poll"}, {"answers", {1}}},
       "invalid args `answers` for command `vote`: invalid type: integer `1`, expected a string"},
      {"end_poll", {{"viewId", room}, {"pollId", "$a b"}}, "invalid event id: it holds a character that is not allowed"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args.dump());
    auto answer = call(r.command, r.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, r.text);
  }

  // Our poll reaches the peer with the exact content: the blank answer uses up no id, the texts
  // keep their spaces, max 0 allows one answer.
  ok("create_poll",
     {{"viewId", room}, {"question", "Lunch?"}, {"answers", answers}, {"disclosed", true}, {"max", 0}});
  auto start = alice.call("wait_message", {{"room_id", room}, {"sender", me}, {"type", "org.matrix.msc3381.poll.start"}});
  EXPECT_TRUE(start["encrypted"].get<bool>()) << "nothing goes out in the clear";
  // The top-level text must be present with the value null; leaving the key out would not compare
  // equal. Of the three answers given, "Pizza" becomes a0 and " Soup " a1.
  EXPECT_EQ(start["content"],
            (json{{"org.matrix.msc3381.poll.start",
                   {{"question", {{"org.matrix.msc1767.text", "Lunch?"}}},
                    {"kind", "org.matrix.msc3381.poll.disclosed"},
                    {"max_selections", 1},
                    {"answers", {{{"id", "a0"}, {"org.matrix.msc1767.text", "Pizza"}},
                                 {{"id", "a1"}, {"org.matrix.msc1767.text", " Soup "}}}}}},
                  {"org.matrix.msc1767.text", nullptr}}));
  const std::string poll = start["event_id"];
  poll_in("Lunch?", [](const json& body) { return body["answers"].size() == 2 && body["ended"] == false; });

  // The peer votes; our timeline tallies it.
  alice.call("send", {{"room_id", room},
                      {"type", "org.matrix.msc3381.poll.response"},
                      {"content",
                       {{"org.matrix.msc3381.poll.response", {{"answers", {"a1"}}}},
                        {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", poll}}}}}});
  // The peer chose a1, so the second answer has one vote and neither is marked as ours.
  poll_in("Lunch?", [&](const json& body) { return body["total"] == 1 && votes(body) == Votes{{0, false}, {1, false}}; });

  // Our own vote reaches the peer as sent, and counts as ours.
  ok("vote", {{"viewId", room}, {"pollId", poll}, {"answers", {"a0"}}});
  // Our user id in the query matters here, because the peer's own vote has the same event type.
  auto vote = alice.call("wait_message",
                         {{"room_id", room}, {"sender", me}, {"type", "org.matrix.msc3381.poll.response"}});
  EXPECT_EQ(vote["content"], (json{{"org.matrix.msc3381.poll.response", {{"answers", {"a0"}}}},
                                   {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", poll}}}}));
  poll_in("Lunch?", [&](const json& body) { return body["total"] == 2 && votes(body) == Votes{{1, true}, {1, false}}; });

  // Ending it: the peer sees the end event, our poll shows ended.
  ok("end_poll", {{"viewId", room}, {"pollId", poll}});
  auto end = alice.call("wait_message", {{"room_id", room}, {"sender", me}, {"type", "org.matrix.msc3381.poll.end"}});
  EXPECT_EQ(end["content"], (json{{"org.matrix.msc1767.text", "The poll has ended"},
                                  {"org.matrix.msc3381.poll.end", json::object()},
                                  {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", poll}}}}));
  // Ending the poll must not clear the tally: both votes still count.
  poll_in("Lunch?", [](const json& body) { return body["ended"] == true && body["total"] == 2; });

  // A vote in the peer's poll, for several answers, one of which the poll does not have: sent as
  // given, counted by the poll's own rules.
  const std::string theirs =
      alice.call("send", {{"room_id", room},
                          {"type", "org.matrix.msc3381.poll.start"},
                          {"content",
                           {{"org.matrix.msc3381.poll.start",
                             {{"question", {{"org.matrix.msc1767.text", "Tea or coffee?"}}},
                              {"kind", "org.matrix.msc3381.poll.undisclosed"},
                              {"max_selections", 2},
                              {"answers", {{{"id", "tea"}, {"org.matrix.msc1767.text", "Tea"}},
                                           {{"id", "coffee"}, {"org.matrix.msc1767.text", "Coffee"}}}}}},
                            {"org.matrix.msc1767.text", "Tea or coffee?"}}}})["event_id"];
  // We vote only after our view shows the poll. These values also show that the peer's kind and
  // selection limit were read from the event.
  poll_in("Tea or coffee?", [](const json& body) { return body["disclosed"] == false && body["max"] == 2; });
  ok("vote", {{"viewId", room}, {"pollId", theirs}, {"answers", {"coffee", "cocoa", "coffee"}}});
  // Our vote in the first poll is the first of the two; the one just sent is at index 1.
  auto mine = peer_events(alice, room, me, "org.matrix.msc3381.poll.response", 2);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1]["content"], (json{{"org.matrix.msc3381.poll.response", {{"answers", {"coffee", "cocoa", "coffee"}}}},
                                      {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", theirs}}}}));
  // The repeated "coffee" counts once and "cocoa" not at all, so tea has 0 and coffee 1, marked as
  // ours. The counts are in the body although the poll is undisclosed and still open.
  poll_in("Tea or coffee?",
          [&](const json& body) { return body["total"] == 1 && votes(body) == Votes{{0, false}, {1, true}}; });
}

}  // namespace
}  // namespace velto
