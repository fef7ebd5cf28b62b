/*
 * Checks the 3 s and 4 s limits of TypingRecord from a table, with moments computed from one start
 * time instead of waited for.
 */
#include "matrix/timeline/typing.hpp"

#include <gtest/gtest.h>

namespace matrix::timeline {
namespace {

using namespace std::chrono_literals;

// Sequences of the user's typing changes, each at a moment after the first, and whether each
// needs a request, driven the way the notice sender drives the record.
TEST(TypingRecord, RequestsOnlyWhenOthersWouldSeeADifference) {
  struct Step {
    // Counted from the start of the case, not from the step before.
    std::chrono::milliseconds at;
    bool typing;
    bool request;
    const char* room = "!a:x";
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The limits are inclusive: typing at 3000 ms is still skipped, at 3001 ms it renews. That
  // renewal restarts the age, so at 4000 ms the entry is only 999 ms old and the step is skipped.
  const std::vector<Case> cases = {
      {"typing again within 3 s is one request", {{0ms, true, true}, {1000ms, true, false}, {3000ms, true, false}}},
      {"typing again after 3 s renews the notice", {{0ms, true, true}, {3001ms, true, true}, {4000ms, true, false}}},
      {"stopping with nothing shown sends nothing", {{0ms, false, false}, {10ms, false, false}}},
      {"typing then stopping within 3 s ends the notice", {{0ms, true, true}, {500ms, false, true}, {600ms, false, false}}},
      {"stopping between 3 and 4 s still ends the notice", {{0ms, true, true}, {3500ms, false, true}}},
      {"stopping at exactly 4 s still ends the notice", {{0ms, true, true}, {4000ms, false, true}}},
      {"stopping after 4 s sends nothing and the entry stays",
       {{0ms, true, true}, {5000ms, false, false}, {5001ms, false, false}, {5002ms, true, true}}},
      {"each room has its own entry", {{0ms, true, true}, {10ms, true, true, "!b:x"}, {20ms, false, true, "!b:x"},
                                        {30ms, true, false}}},
  };
  for (const auto& c : cases) {
    TypingRecord record;
    const auto start = TypingRecord::Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto now = start + s.at;
      const bool needed = record.needs_request(s.room, s.typing, now);
      EXPECT_EQ(needed, s.request) << c.name << ", step " << i;
      // A skipped step leaves the record alone, so the age counts from the last request: after the
      // skipped stops at 5000 and 5001 ms the entry is still the one from 0 ms, and typing at 5002
      // ms renews it.
      if (needed) record.sent(s.room, s.typing, now);
    }
  }
}

}  // namespace
}  // namespace matrix::timeline
