/*
 * Follows items whose content or identity changes after they are first shown: local echoes on
 * their way to the server, and encrypted events whose cleartext comes later. The echo tests queue
 * an input under a transaction id, move it through send states, and then let the server copy
 * replace it or withdraw it. The decryption tests hand cleartext to an event already in the list.
 * Both check that an item keeps its place and id while its content changes, and that relations
 * take effect on their target.
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

json text_content(std::string body) { return {{"msgtype", "m.text"}, {"body", std::move(body)}}; }

TEST(ReducerEchoes, TheServerCopyReplacesTheEchoInPlace) {
  Harness h;
  h.live({text("$1", kAlice, "a")});
  h.check(h.reducer.echo_queued({"txn1", "m.room.message", text_content("mine"), kT0 + 1}));
  h.check(h.reducer.echo_queued({"txn2", "m.room.message", text_content("mine too"), kT0 + 2}));
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$1", "echo", "echo"}));
  const auto echo_id = h.reducer.items()[2]->unique_id;

  // Sent gives the echo its event id, so it can be looked up as $mine, but it stays a local echo
  // until the server's own copy arrives.
  h.check(h.reducer.echo_changed("txn1", Sent{"$mine"}));
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$1", "$mine", "echo"}));
  EXPECT_TRUE(is_local_echo(*h.event_item("$mine")));

  auto copy = text("$mine", kMe, "mine", kT0 + 1);
  // The transaction id in unsigned is what ties this copy to the queued echo, besides the event id
  // that is already known.
  copy["unsigned"] = {{"transaction_id", "txn1"}};
  // The batch is kept so that its form can be tested: a single Set, where a removal and an
  // insertion would make the row jump and could lose its id.
  auto batch = h.reducer.add_live({copy});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<list::Set<ItemPtr>>(batch[0]));
  h.check(batch);
  EXPECT_EQ(h.reducer.items()[2]->unique_id, echo_id);
  EXPECT_FALSE(is_local_echo(*h.event_item("$mine")));
  EXPECT_TRUE(is_own(*h.event_item("$mine")));

  // Someone else's event arrives before the remaining echo.
  h.live({text("$2", kAlice, "b", kT0 + 3)});
  // Order follows position, not time: $2 has the later timestamp (kT0 + 3 against kT0 + 2) but
  // stands before the echo. Live positions count up from 0, while echoes start at 1 << 50.
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$1", "$mine", "$2", "echo"}));
  h.check(h.reducer.echo_changed("txn2", SendingFailed{"refused", false}));
  EXPECT_TRUE(std::holds_alternative<SendingFailed>(
      std::get<LocalEcho>(std::get<EventTimelineItem>(h.reducer.items().back()->kind).origin).send_state));
  h.check(h.reducer.echo_removed("txn2"));
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$1", "$mine", "$2"}));
}

TEST(ReducerEchoes, AServerCopyWithoutTransactionIdStillReplacesASentEcho) {
  Harness h;
  h.check(h.reducer.echo_queued({"txn1", "m.room.message", text_content("mine"), kT0}));
  // With no transaction id in the server copy, the event id recorded here is the only link to the
  // echo; without this step the message would be listed twice.
  h.check(h.reducer.echo_changed("txn1", Sent{"$mine"}));
  h.live({text("$mine", kMe, "mine")});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$mine"}));
  EXPECT_FALSE(is_local_echo(*h.event_item("$mine")));
}

// What the send queue does to the echoes of a message, a reaction and a redaction before the server has them.
TEST(ReducerEchoes, QueuedEditsReactionsAndRedactionsShowAtOnceAndUndoWhenWithdrawn) {
  Harness h;
  h.live({text("$1", kMe, "sent before")});
  h.check(h.reducer.echo_queued({"m", "m.room.message", text_content("draft"), kT0 + 1}));
  // Reads the last item by position, since an unsent echo has no event id to look it up by. The
  // pair holds a copy of the body, so it stays valid after the item is replaced.
  auto echo_body = [&] {
    const auto& e = std::get<EventTimelineItem>(h.reducer.items().back()->kind);
    const auto& msg = std::get<MsgLikeContent>(static_cast<const TimelineItemContent::variant&>(e.content));
    return std::pair(std::get<TextMessage>(std::get<Message>(msg.kind).msgtype).body, msg.reactions.size());
  };

  // An edit of the unsent message changes the echo itself, in place.
  const auto id = h.reducer.items().back()->unique_id;
  // The new content is passed whole, not as a replacement relation, because no server event exists
  // yet that an edit could point at.
  h.check(h.reducer.echo_edited("m", "m.room.message", text_content("final")));
  EXPECT_EQ(h.reducer.items().back()->unique_id, id);
  EXPECT_EQ(echo_body().first, "final");

  // A reaction to the unsent message names it by its transaction id until it is sent.
  h.check(h.reducer.echo_queued({"r", "m.reaction",
                                 {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "m"}, {"key", "👍"}}}},
                                 kT0 + 2}));
  EXPECT_EQ(echo_body().second, 1u);
  h.check(h.reducer.echo_changed("m", Sent{"$m"}));
  // Once the message is sent as $m, the queued reaction is rewritten from target m to target $m,
  // and must still count exactly once.
  h.check(h.reducer.echo_edited(
      "r", "m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "👍"}}}}));
  EXPECT_EQ(h.reactions("$m"), std::string("👍:") + kMe);

  // A redaction hides its target at once (also in a room before version 11); withdrawn, it gives
  // the target back.
  h.check(h.reducer.echo_queued({"x", "m.room.redaction", {{"redacts", "$1"}}, kT0 + 3}));
  // The redaction is itself still an echo here, so the content of $1 has to be kept for the
  // withdrawal below to bring it back.
  EXPECT_EQ(h.body("$1"), "<redacted>");
  h.check(h.reducer.echo_removed("x"));
  EXPECT_EQ(h.body("$1"), "sent before");
  h.check(h.reducer.echo_removed("r"));
  EXPECT_EQ(h.reactions("$m"), "");
}

json encrypted(std::string id, std::string sender, Timestamp ts = kT0) {
  return event(std::move(id), "m.room.encrypted", std::move(sender),
               {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}, {"session_id", "S1"}}, ts);
}

TEST(ReducerDecryption, AnUndecryptableEventIsReplacedWhenItsKeyArrives) {
  Harness h;
  // Both events name session S1, yet decrypting $1 leaves $2 waiting: cleartext is delivered per
  // event, so the count below goes from 2 to 1.
  h.live({encrypted("$1", kAlice), encrypted("$2", kAlice)});
  EXPECT_EQ(h.body("$1"), "<utd>");
  EXPECT_EQ(std::get<UnableToDecrypt>(h.msg("$1").kind).session_id, "S1");
  EXPECT_EQ(h.reducer.undecrypted_events().size(), 2u);
  const auto id = h.reducer.items()[1]->unique_id;

  // The cleartext carries only a type and content; the event id must come from the encrypted
  // event, or the lookups of $1 below would fail.
  auto batch = h.reducer.decrypted("$1", {{"type", "m.room.message"}, {"content", text_content("secret")}});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<list::Set<ItemPtr>>(batch[0]));
  h.check(batch);
  EXPECT_EQ(h.body("$1"), "secret");
  EXPECT_EQ(h.reducer.items()[1]->unique_id, id);
  EXPECT_EQ(h.reducer.undecrypted_events().size(), 1u);
}

TEST(ReducerDecryption, ADecryptedEditOrReactionIsAggregated) {
  Harness h;
  h.live({text("$m", kAlice, "plain"), encrypted("$e", kAlice)});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$m", "$e"}));
  auto cleartext = edit("$e", kAlice, "$m", "edited in secret");
  // Only the content of the helper's edit is used. Once it is known to be an edit, $e loses its
  // own row and its text moves to $m; the sender is Alice for both, as a valid edit needs.
  h.check(h.reducer.decrypted("$e", {{"type", "m.room.message"}, {"content", cleartext["content"]}}));
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$m"}));
  EXPECT_EQ(h.body("$m"), "edited in secret");
}

}  // namespace
}  // namespace matrix::timeline::testing
