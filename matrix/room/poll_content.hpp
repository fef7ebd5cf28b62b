#pragma once
// The contents of the poll events a user sends: a poll's start, a vote and its end.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/ids.hpp"

namespace matrix::room {

inline constexpr std::string_view kPollStartType = "org.matrix.msc3381.poll.start";
inline constexpr std::string_view kPollResponseType = "org.matrix.msc3381.poll.response";
inline constexpr std::string_view kPollEndType = "org.matrix.msc3381.poll.end";

struct PollAnswer {
  std::string id;    // "a0", "a1", ... in the order kept
  std::string text;  // as written, not trimmed
  friend bool operator==(const PollAnswer&, const PollAnswer&) = default;
};

// The answers a poll offers: blank entries (only Unicode white space) are dropped and use up no
// id. Throws matrix::Error (invalid) "A poll needs 2–20 answers" unless 2 to 20 are left.
std::vector<PollAnswer> keep_poll_answers(const std::vector<std::string>& answers);

// The start content: the question as written, disclosed or undisclosed results, at most
// `max_selections` choices (0 means 1) and the kept answers. Throws as keep_poll_answers.
nlohmann::json poll_start_content(std::string_view question, const std::vector<std::string>& answers, bool disclosed,
                                  std::uint32_t max_selections);

// A vote: the chosen answer ids as given (the poll's own tally decides what they count for).
nlohmann::json poll_response_content(const EventId& poll, const std::vector<std::string>& answer_ids);

// The end of a poll.
nlohmann::json poll_end_content(const EventId& poll);

}  // namespace matrix::room
