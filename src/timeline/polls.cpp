/*
 * Turns page commands into poll events sent through the timeline of an open view. They share one
 * path: read the arguments, find the view, build the content and send it under the matching type
 * constant. No poll state is kept here, so a vote or an end names its poll by event id alone.
 */
#include "src/timeline/polls.hpp"

#include "matrix/core/ids.hpp"
#include "matrix/room/poll_content.hpp"
#include "matrix/send/timeline_actions.hpp"
#include "src/lib/args.hpp"
#include "src/lib/results.hpp"
#include "src/timeline/views.hpp"

namespace velto {

namespace send = matrix::send;
namespace room = matrix::room;

runtime::awaitable<std::string> cmd_create_poll(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto question = read_string_arg(call.name, "question", call.payload);
  auto answers = read_string_list_arg(call.name, "answers", call.payload);
  auto disclosed = read_bool_arg(call.name, "disclosed", call.payload);
  auto max = read_integer_arg<std::uint32_t>(call.name, "max", call.payload);
  // The view comes first: a bad answer list for a conversation that is not open reports the view.
  auto timeline = co_await find_view(*engine, std::move(view_id));
  // An answer list that the content builder refuses ends the command here, before anything is
  // sent.
  auto content = room::poll_start_content(question, answers, disclosed, max);
  co_await send::send_event(std::move(timeline), std::string(room::kPollStartType), std::move(content));
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_vote(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto poll_id = read_string_arg(call.name, "pollId", call.payload);
  auto answers = read_string_list_arg(call.name, "answers", call.payload);
  auto timeline = co_await find_view(*engine, std::move(view_id));
  // Parsed after the view is found, so that with both ids wrong the view is reported, the same
  // order as in cmd_create_poll.
  auto poll = matrix::core::EventId::parse(poll_id);
  // The page sends the whole current choice; the tally decides what it counts for.
  co_await send::send_event(std::move(timeline), std::string(room::kPollResponseType),
                            room::poll_response_content(poll, answers));
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_end_poll(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto poll_id = read_string_arg(call.name, "pollId", call.payload);
  auto timeline = co_await find_view(*engine, std::move(view_id));
  // The poll's id is the only input to the end event: no result is counted here or passed along.
  auto poll = matrix::core::EventId::parse(poll_id);
  co_await send::send_event(std::move(timeline), std::string(room::kPollEndType), room::poll_end_content(poll));
  co_return result_json_null();
}

}  // namespace velto
