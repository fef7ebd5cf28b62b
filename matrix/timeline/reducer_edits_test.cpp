/*
 * Checks which edits replace a message's text and what they leave untouched. A table sends an
 * original with its edits in one call and compares the shown body, the edited flag and the list's
 * shape. Two further tests cover a target that is not a message, and the item id and reply that
 * must outlive an edit.
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

TEST(ReducerEdits, TheLatestValidReplacementIsShown) {
  struct Case {
    const char* name;
    std::vector<json> events;
    std::string body;
    bool edited;
  };
  // This edit and the next keep the right sender and target, so only the one altered field can be
  // the reason they are refused.
  auto foreign_room = edit("$e", kAlice, "$m", "elsewhere", kT0 + 1);
  foreign_room["room_id"] = "!other:example.org";
  auto no_new_content = edit("$e", kAlice, "$m", "x", kT0 + 1);
  no_new_content["content"].erase("m.new_content");
  // In the last case redacting $e2 brings back "b" from $e1, not the original "a", so the edited
  // flag stays true. In the third the edit arrives first and has to wait for $m.
  const std::vector<Case> cases = {
      {"an edit by the sender", {text("$m", kAlice, "hello"), edit("$e", kAlice, "$m", "hi", kT0 + 1)}, "hi", true},
      {"the later of two edits",
       {text("$m", kAlice, "a"), edit("$e1", kAlice, "$m", "b", kT0 + 1), edit("$e2", kAlice, "$m", "c", kT0 + 2)},
       "c",
       true},
      {"an edit before its original", {edit("$e", kAlice, "$m", "early"), text("$m", kAlice, "orig")}, "early", true},
      {"an edit by another user changes nothing", {text("$m", kAlice, "mine"), edit("$e", kBob, "$m", "yours")}, "mine",
       false},
      {"a moderator cannot edit either", {text("$m", kAlice, "mine"), edit("$e", kMod, "$m", "mod")}, "mine", false},
      {"an edit from another room changes nothing", {text("$m", kAlice, "here"), foreign_room}, "here", false},
      {"an edit without new content changes nothing", {text("$m", kAlice, "same"), no_new_content}, "same", false},
      {"a redacted edit falls back to the one before",
       {text("$m", kAlice, "a"), edit("$e1", kAlice, "$m", "b", kT0 + 1), edit("$e2", kAlice, "$m", "c", kT0 + 2),
        redaction("$r", kAlice, "$e2")},
       "b",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.live(c.events);
    EXPECT_EQ(h.body("$m"), c.body);
    EXPECT_EQ(std::get<Message>(h.msg("$m").kind).edited, c.edited);
    // The edit events themselves are never shown.
    EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$m"}));
  }
}

TEST(ReducerEdits, OnlyMessagesAreEdited) {
  Harness h;
  auto sticker = event("$s", "m.sticker", kAlice, {{"body", "cat"}, {"url", "mxc://example.org/cat"}}, kT0);
  // Sender and target match here, so the kind of the target alone decides that the edit has no
  // effect.
  h.live({sticker, edit("$e", kAlice, "$s", "dog")});
  EXPECT_TRUE(std::holds_alternative<Sticker>(h.msg("$s").kind));
}

TEST(ReducerEdits, AnEditKeepsTheItemIdAndReplyOfTheOriginal) {
  Harness h;
  h.live({text("$a", kBob, "question"), reply("$m", kAlice, "answer", "$a")});
  // Taken after the reply is listed and before the edit, so a rebuilt item with a fresh id would
  // be noticed.
  const auto id_before = h.reducer.items().back()->unique_id;
  h.live({edit("$e", kAlice, "$m", "better answer")});
  EXPECT_EQ(h.reducer.items().back()->unique_id, id_before);
  EXPECT_EQ(h.body("$m"), "better answer");
  // Stops the test before the next line would dereference a missing reply.
  ASSERT_TRUE(h.msg("$m").in_reply_to);
  EXPECT_EQ(h.msg("$m").in_reply_to->event_id, "$a");
}

}  // namespace
}  // namespace matrix::timeline::testing
