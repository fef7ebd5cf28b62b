/*
 * Builds the JSON of the three poll events. A start passes its answers through keep_poll_answers,
 * which filters, numbers and counts them; a vote and an end both point at the poll through
 * reference_to.
 */
#include "matrix/room/poll_content.hpp"

#include "matrix/core/error.hpp"
#include "runtime/text.hpp"

namespace matrix::room {

using nlohmann::json;

namespace {

constexpr std::size_t kMinAnswers = 2;
constexpr std::size_t kMaxAnswers = 20;

json reference_to(const EventId& poll) { return {{"rel_type", "m.reference"}, {"event_id", poll.str()}}; }

}  // namespace

std::vector<PollAnswer> keep_poll_answers(const std::vector<std::string>& answers) {
  std::vector<PollAnswer> kept;
  for (const auto& text : answers) {
    if (velto::text::is_blank(text)) continue;
    // The size before insertion is the number, so " yes ", "   ", "no" give "a0" and "a1".
    kept.push_back({"a" + std::to_string(kept.size()), text});
  }
  // Counts what is left after filtering. The literal in the message is split because a hex escape
  // would otherwise swallow the digits of "20".
  if (kept.size() < kMinAnswers || kept.size() > kMaxAnswers)
    throw Error(Error::Kind::invalid, "A poll needs 2\xE2\x80\x93" "20 answers");
  return kept;
}

json poll_start_content(std::string_view question, const std::vector<std::string>& answers, bool disclosed,
                        std::uint32_t max_selections) {
  // Throws before any content is built.
  json kept = json::array();
  for (const auto& a : keep_poll_answers(answers)) kept.push_back({{"id", a.id}, {"org.matrix.msc1767.text", a.text}});
  // The maximum is not lowered to the number of answers.
  return {
      {std::string(kPollStartType),
       {{"question", {{"org.matrix.msc1767.text", question}}},
        {"kind", disclosed ? "org.matrix.msc3381.poll.disclosed" : "org.matrix.msc3381.poll.undisclosed"},
        {"max_selections", max_selections == 0 ? 1u : max_selections},
        {"answers", std::move(kept)}}},
      {"org.matrix.msc1767.text", nullptr},
  };
}

// Ids are neither checked nor freed of duplicates.
json poll_response_content(const EventId& poll, const std::vector<std::string>& answer_ids) {
  return {{std::string(kPollResponseType), {{"answers", answer_ids}}}, {"m.relates_to", reference_to(poll)}};
}

json poll_end_content(const EventId& poll) {
  return {{"org.matrix.msc1767.text", "The poll has ended"},
          {std::string(kPollEndType), json::object()},
          {"m.relates_to", reference_to(poll)}};
}

}  // namespace matrix::room
