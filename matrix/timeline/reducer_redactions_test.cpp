/*
 * Checks when a redaction takes effect: where its target must be named for the room version, who
 * may send it, and what happens when the target or the needed power comes later. The tests feed a
 * message and a redaction through a Harness and look at body(), which gives "<redacted>" once the
 * content is gone. An event that the server already stripped is covered as well.
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

TEST(ReducerRedactions, WhereTheTargetIsNamedAndWhoMayRedact) {
  struct Case {
    const char* name;
    std::string room_version;
    json redaction;
    bool redacted;
  };
  const std::vector<Case> cases = {
      {"v10, top level, by the sender", "10", redaction("$r", kAlice, "$m", RedactsIn::top_level), true},
      {"v10, only in the content is not a redaction", "10", redaction("$r", kAlice, "$m", RedactsIn::content), false},
      {"v11, in the content", "11", redaction("$r", kAlice, "$m", RedactsIn::content), true},
      {"v11, as servers also send it", "11", redaction("$r", kAlice, "$m", RedactsIn::both), true},
      {"v1", "1", redaction("$r", kAlice, "$m", RedactsIn::top_level), true},
      {"by a user with the redact level", "10", redaction("$r", kMod, "$m"), true},
      {"by a user without it", "10", redaction("$r", kBob, "$m"), false},
      {"v11, by a user without it", "11", redaction("$r", kBob, "$m", RedactsIn::content), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The room version is fixed through the facts, because it decides whether redacts is read from
    // the top level or from the content.
    Harness h(settings(), facts(c.room_version));
    // Bob's reaction goes in before the redaction, so there is something to lose when the
    // redaction applies and something to keep when it is ignored.
    h.live({text("$m", kAlice, "secret"), reaction("$x", kBob, "$m", "👍"), c.redaction});
    EXPECT_EQ(h.body("$m") == "<redacted>", c.redacted);
    // A redacted message loses its reactions.
    EXPECT_EQ(h.msg("$m").reactions.empty(), c.redacted);
  }
}

TEST(ReducerRedactions, ARedactionBeforeItsTargetAppliesWhenTheTargetArrives) {
  Harness h;
  // The redaction has no target yet and must be remembered until the older page brings $m.
  h.live({redaction("$r", kAlice, "$m")});
  h.older({text("$m", kAlice, "old")});
  EXPECT_EQ(h.body("$m"), "<redacted>");
}

TEST(ReducerRedactions, RaisedPowerLaterLetsAWaitingRedactionApply) {
  Harness h;
  h.live({text("$m", kAlice, "x"), redaction("$r", kBob, "$m")});
  // Bob lacks the power, so the redaction has no effect for now, but the reducer must keep it for
  // the next step.
  EXPECT_EQ(h.body("$m"), "x");
  // Starts from the same facts the Harness was built with, so Bob's level is the only thing that
  // changes.
  auto f = facts();
  f.levels.users[kBob] = 100;
  h.check(h.reducer.set_room(f));
  EXPECT_EQ(h.body("$m"), "<redacted>");
}

TEST(ReducerRedactions, AServerRedactedEventShowsRedacted) {
  Harness h;
  auto e = event("$m", "m.room.message", kAlice, json::object(), kT0);
  // No redaction event is sent here; the redacted_because entry on the message alone has to be
  // enough.
  e["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
  h.live({e});
  EXPECT_EQ(h.body("$m"), "<redacted>");
}

}  // namespace
}  // namespace matrix::timeline::testing
