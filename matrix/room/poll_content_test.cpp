/*
 * Checks which answers survive, when a poll is refused, and the exact content of start, vote and
 * end. The limits are tested with lists from numbered, which mixes blank entries among real
 * answers to show that only the real ones count.
 */
#include "matrix/room/poll_content.hpp"

#include <gtest/gtest.h>

#include "matrix/core/error.hpp"

namespace matrix::room {
namespace {

using nlohmann::json;

// Each blank goes in at index 2 * i of the growing list, so blanks and answers alternate from the
// front: "", "answer 0", a tab with an ideographic space, "answer 1". The count must be at least
// blanks - 1, or the position would lie past the end.
std::vector<std::string> numbered(int count, int blanks) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("answer " + std::to_string(i));
  for (int i = 0; i < blanks; ++i) out.insert(out.begin() + 2 * i, i % 2 ? "\t\xE3\x80\x80" : "");
  return out;
}

TEST(PollAnswers, BlankEntriesAreDroppedAndUseUpNoId) {
  const auto kept = keep_poll_answers({" yes ", "   ", "no"});
  EXPECT_EQ(kept, (std::vector<PollAnswer>{{"a0", " yes "}, {"a1", "no"}}));

  const auto twenty = keep_poll_answers(numbered(20, 5));  // 25 entries, 5 of them blank
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front(), (PollAnswer{"a0", "answer 0"}));
  // The last id is "a19" although the list had 25 entries.
  EXPECT_EQ(twenty.back(), (PollAnswer{"a19", "answer 19"}));
  EXPECT_EQ(keep_poll_answers(numbered(2, 0)).size(), 2u);
}

TEST(PollAnswers, RefusesFewerThanTwoOrMoreThanTwenty) {
  // {"only", " ", "\n"} has three entries but one answer, and numbered(21, 3) stays over the limit
  // after its blanks are dropped.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"only"}, {"only", " ", "\n"}, {"", "  "}, numbered(21, 0), numbered(21, 3)};
  for (const auto& answers : cases) {
    SCOPED_TRACE(json(answers).dump());
    try {
      keep_poll_answers(answers);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // Compares characters; EXPECT_EQ on two C strings would compare pointers.
      EXPECT_STREQ(e.what(), "A poll needs 2\xE2\x80\x93" "20 answers");
    }
  }
}

TEST(PollContent, StartResponseAndEnd) {
  struct Case {
    const char* name;
    std::string question;
    bool disclosed;
    std::uint32_t max;
    std::string kind;
    std::uint32_t max_selections;
  };
  // The second case keeps 5 although three answers remain, and the last shows that the full 32-bit
  // range survives.
  const std::vector<Case> cases = {
      {"disclosed, max 0 becomes 1", "Lunch?", true, 0, "org.matrix.msc3381.poll.disclosed", 1},
      {"undisclosed, max above the answers kept", "", false, 5, "org.matrix.msc3381.poll.undisclosed", 5},
      {"largest max", " spaced ", true, 4294967295u, "org.matrix.msc3381.poll.disclosed", 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json expected = {
        {"org.matrix.msc3381.poll.start",
         {{"question", {{"org.matrix.msc1767.text", c.question}}},
          {"kind", c.kind},
          {"max_selections", c.max_selections},
          {"answers", {{{"id", "a0"}, {"org.matrix.msc1767.text", "Pizza"}},
                       {{"id", "a1"}, {"org.matrix.msc1767.text", " Soup "}},
                       {{"id", "a2"}, {"org.matrix.msc1767.text", "Salad"}}}}}},
        {"org.matrix.msc1767.text", nullptr}};
    // The blank third entry is dropped, so "Salad" becomes "a2".
    EXPECT_EQ(poll_start_content(c.question, {"Pizza", " Soup ", " ", "Salad"}, c.disclosed, c.max), expected);
  }

  const auto poll = EventId::parse("$poll:example.org");
  const json reference = {{"rel_type", "m.reference"}, {"event_id", "$poll:example.org"}};
  // The repeated "a1" and the unknown "zz" are passed on as given.
  EXPECT_EQ(poll_response_content(poll, {"a1", "a1", "zz"}),
            (json{{"org.matrix.msc3381.poll.response", {{"answers", {"a1", "a1", "zz"}}}}, {"m.relates_to", reference}}));
  // A vote without choices must carry an empty array, not null.
  EXPECT_EQ(poll_response_content(poll, {}),
            (json{{"org.matrix.msc3381.poll.response", {{"answers", json::array()}}}, {"m.relates_to", reference}}));
  EXPECT_EQ(poll_end_content(poll), (json{{"org.matrix.msc1767.text", "The poll has ended"},
                                          {"org.matrix.msc3381.poll.end", json::object()},
                                          {"m.relates_to", reference}}));
}

}  // namespace
}  // namespace matrix::room
