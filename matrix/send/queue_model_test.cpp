/*
 * Drives a QueueModel by hand in the order the sending task would, enqueue, take_next, then sent
 * or failed, and checks the store writes, the echo changes and the request that comes next. Each
 * test builds its own model, so nothing carries over between them. Short ids such as "a" are
 * transaction ids, while "$a" is the event id given for that transaction.
 */
#include "matrix/send/queue_model.hpp"

#include <gtest/gtest.h>

#include "matrix/core/error.hpp"

namespace matrix::send {
namespace {

using nlohmann::json;

// The time is a fixed 1000 rather than the clock, so a test gets the same request on every run.
Request message(const std::string& txn, const std::string& body = "hi") {
  Request r;
  r.transaction_id = txn;
  r.event_type = "m.room.message";
  r.content = {{"msgtype", "m.text"}, {"body", body}};
  r.created_ms = 1000;
  return r;
}

// The target's transaction id stands in for the event id as well, so a test can see sent() put the
// real one in its place.
Request reaction_after(const std::string& txn, const std::string& target) {
  Request r;
  r.transaction_id = txn;
  r.event_type = "m.reaction";
  r.content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "👍"}}}};
  r.depends_on = target;
  return r;
}

// Reduces the effects to the kinds of write in order, which is enough to tell a push from an
// update or a removal.
std::vector<StoreWrite::Op> ops(const Effects& fx) {
  std::vector<StoreWrite::Op> out;
  for (const auto& w : fx.store) out.push_back(w.op);
  return out;
}

TEST(SendQueueModel, SendsInOrderAndKeepsTheStoreInStep) {
  QueueModel m;
  auto a = m.enqueue(message("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ops(*a), std::vector{StoreWrite::Op::push});
  ASSERT_EQ(a->echoes.size(), 1u);
  EXPECT_EQ(a->echoes[0].op, EchoChange::Op::queued);
  ASSERT_TRUE(m.enqueue(message("b")));
  EXPECT_FALSE(m.enqueue(message("a"))) << "a transaction id is never queued twice";

  auto first = m.take_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transaction_id, "a");
  EXPECT_FALSE(m.take_next()) << "one request in flight at a time";

  auto fx = m.sent("a", "$a");
  EXPECT_EQ(ops(fx), std::vector{StoreWrite::Op::remove});
  ASSERT_EQ(fx.echoes.size(), 1u);
  EXPECT_EQ(std::get<timeline::Sent>(fx.echoes[0].state).event_id, "$a");
  // sent() has released the in-flight mark, so b can go out now.
  EXPECT_EQ(m.take_next()->transaction_id, "b");
}

TEST(SendQueueModel, RecoverableFailureStopsTheQueueUntilSwitchedOnAndKeepsTheTransactionId) {
  QueueModel m;
  m.enqueue(message("a"));
  m.enqueue(message("b"));
  // The result is not needed; the call puts a in flight, as it would be when its failure is
  // reported.
  m.take_next();
  auto fx = m.failed("a", "connection lost", true);
  EXPECT_FALSE(m.enabled());
  EXPECT_TRUE(std::get<timeline::SendingFailed>(fx.echoes.at(0).state).recoverable);
  EXPECT_FALSE(m.take_next()) << "nothing goes out while the queue is off";

  // Enabling turns the failed request back to waiting without moving it, so a is still ahead of b.
  fx = m.enable();
  EXPECT_TRUE(std::holds_alternative<timeline::NotSentYet>(fx.echoes.at(0).state));
  auto again = m.take_next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->transaction_id, "a") << "the same request, under the same transaction id, goes first";
}

TEST(SendQueueModel, RefusedMessageIsMarkedFailedAndTheQueueMovesOn) {
  QueueModel m;
  m.enqueue(message("a"));
  m.enqueue(reaction_after("r", "a"));
  m.enqueue(message("b"));
  m.take_next();
  auto fx = m.failed("a", "You are not allowed to send", false);
  EXPECT_TRUE(m.enabled());
  // The message stays as a failed echo (stored, so it shows after a restart); the reaction that
  // waited for its event id goes.
  EXPECT_EQ(ops(fx), (std::vector{StoreWrite::Op::update, StoreWrite::Op::remove}));
  EXPECT_EQ(fx.echoes.back().op, EchoChange::Op::removed);
  EXPECT_EQ(fx.echoes.back().transaction_id, "r");
  // a is still at the front of the queue, but its status makes take_next pass over it.
  EXPECT_EQ(m.take_next()->transaction_id, "b");
  EXPECT_EQ(m.find("a")->status, RequestStatus::failed);

  // Switching the queue on does not resend what the server refused.
  m.sent("b", "$b");
  m.enable();
  EXPECT_FALSE(m.take_next());
}

TEST(SendQueueModel, RefusedReactionOrRedactionIsDroppedSoTheMessageShowsAsBefore) {
  QueueModel m;
  // It names an event id and depends on no queued request, so it is ready at once.
  Request redaction;
  redaction.transaction_id = "x";
  redaction.kind = RequestKind::redaction;
  redaction.redacts = "$reaction";
  m.enqueue(redaction);
  m.take_next();
  auto fx = m.failed("x", "forbidden", false);
  EXPECT_EQ(ops(fx), std::vector{StoreWrite::Op::remove});
  EXPECT_EQ(fx.echoes.at(0).op, EchoChange::Op::removed);
  EXPECT_TRUE(m.requests().empty());
}

TEST(SendQueueModel, DependentRequestWaitsForItsTargetsEventId) {
  QueueModel m;
  m.enqueue(message("a"));
  m.enqueue(reaction_after("r", "a"));
  EXPECT_FALSE(m.enqueue(reaction_after("s", "gone"))) << "a target the queue does not hold";
  EXPECT_EQ(m.take_next()->transaction_id, "a");
  auto fx = m.sent("a", "$a");
  // First the Sent state of a, then the reaction's content with the event id filled in.
  ASSERT_EQ(fx.echoes.size(), 2u);
  EXPECT_EQ(fx.echoes[1].op, EchoChange::Op::content);
  EXPECT_EQ(fx.echoes[1].content["m.relates_to"]["event_id"], "$a");
  auto r = m.take_next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content["m.relates_to"]["event_id"], "$a");
  EXPECT_FALSE(r->depends_on);
}

TEST(SendQueueModel, AbortAndEditOnlyBeforeTheRequestGoesOut) {
  QueueModel m;
  m.enqueue(message("a"));
  m.enqueue(message("b"));
  m.enqueue(reaction_after("r", "b"));
  QueueModel::AbortOutcome outcome{};

  m.take_next();  // "a" is going out
  m.abort("a", outcome);
  EXPECT_EQ(outcome, QueueModel::AbortOutcome::in_flight);
  Effects fx;
  EXPECT_FALSE(m.edit("a", {{"body", "new"}}, fx));

  EXPECT_TRUE(m.edit("b", {{"msgtype", "m.text"}, {"body", "changed"}}, fx));
  EXPECT_EQ(ops(fx), std::vector{StoreWrite::Op::update});
  EXPECT_EQ(m.find("b")->content["body"], "changed");

  // A file still to be uploaded: the content shown with it changes, its files stay.
  Request file = message("f", "cat.png");
  // Changing the kind turns the plain message into an upload, with its text as the content shown
  // meanwhile.
  file.kind = RequestKind::upload;
  file.upload = {{"files", json::array({"staged"})}};
  m.enqueue(file);
  EXPECT_TRUE(m.edit("f", {{"msgtype", "m.image"}, {"body", "a cat"}}, fx));
  EXPECT_EQ(m.find("f")->kind, RequestKind::upload);
  EXPECT_EQ(m.find("f")->upload, file.upload);
  EXPECT_EQ(m.find("f")->content["body"], "a cat");
  // `fx` has gathered the effects of both edits, so the last write is the one for f.
  EXPECT_EQ(fx.store.back().record, to_record(*m.find("f"))) << "the stored request changes with it";

  fx = m.abort("b", outcome);
  EXPECT_EQ(outcome, QueueModel::AbortOutcome::removed);
  EXPECT_EQ(ops(fx), (std::vector{StoreWrite::Op::remove, StoreWrite::Op::remove})) << "with its reaction";
  // The first abort erased b, so the same id is now unknown rather than removed again.
  m.abort("b", outcome);
  EXPECT_EQ(outcome, QueueModel::AbortOutcome::unknown);
}

TEST(SendQueueModel, RestoreRetriesRecoverableFailuresAndRecordsRoundTrip) {
  Request failed_for_good = message("a");
  failed_for_good.status = RequestStatus::failed;
  failed_for_good.recoverable = false;
  failed_for_good.error = "too large";
  Request interrupted = message("b");
  interrupted.status = RequestStatus::failed;
  interrupted.recoverable = true;
  Request upload = message("c");
  upload.kind = RequestKind::upload;
  upload.upload = {{"path", "/tmp/x.png"}};
  // An upload needs neither a reason nor a target; both are set so that the round trip covers the
  // optional fields with values.
  upload.reason = "r";
  upload.depends_on = "a";

  // The comparison takes in every member of Request, so a field that to_record left out would show
  // up here wherever its value differs from the default.
  for (const auto& r : {failed_for_good, interrupted, upload}) EXPECT_EQ(from_record(r.transaction_id, to_record(r)), r);
  EXPECT_THROW(from_record("z", json{{"kind", "nonsense"}}), Error);

  QueueModel m;
  auto fx = m.restore({failed_for_good, interrupted});
  EXPECT_EQ(fx.echoes.size(), 2u);
  // a comes first but failed for good; restore put b back to waiting, so b is the first to go out.
  EXPECT_EQ(m.take_next()->transaction_id, "b");
  EXPECT_EQ(m.find("a")->status, RequestStatus::failed);
}

}  // namespace
}  // namespace matrix::send
