/*
 * Carries out the page's commands to post, edit, react to, redact and retry messages in an open
 * view. Arguments are read before the view is looked up, so a malformed call fails without
 * touching a timeline. Commands aimed at an existing item go through ItemArgs and find_target,
 * which pair the view's timeline with a parsed item reference. Posting writes the mentions into
 * the content, while editing hands them over separately in a Replacement.
 */
#include "src/timeline/send.hpp"

#include <nlohmann/json.hpp>

#include "matrix/core/error.hpp"
#include "matrix/core/ids.hpp"
#include "matrix/room/markdown.hpp"
#include "matrix/room/outgoing.hpp"
#include "matrix/send/send_queue.hpp"
#include "matrix/send/timeline_actions.hpp"
#include "matrix/timeline/timeline.hpp"
#include "src/lib/args.hpp"
#include "src/lib/results.hpp"
#include "src/timeline/views.hpp"

namespace velto {

namespace send = matrix::send;
using nlohmann::json;

namespace {

// The composer's record under "message": an object or the array of its fields (the record
// reader's own texts become the argument error).
matrix::room::Outgoing read_outgoing_arg(std::string_view command, const Payload& payload) {
  const json* raw = args_detail::lookup(command, "message", payload, false);
  // This call must not return, because raw is dereferenced just below.
  if (raw == nullptr) args_detail::missing(command, "message");
  try {
    return matrix::room::parse_outgoing(*raw);
  } catch (const matrix::Error& e) {
    throw ArgError(args_detail::wrap(command, "message", e.what()));
  }
}

// The content of a new message: slash commands or Markdown, with "m.mentions" always present.
json message_content(const matrix::room::Outgoing& message) {
  json content = matrix::room::build_message_content(message.body);
  content["m.mentions"] = matrix::room::mentions_json(matrix::room::mentions_from_user_ids(message));
  return content;
}

// "viewId" and "eventId": the view a command acts in and the item it acts on (an event id, or an
// unsent item's id).
struct ItemArgs {
  std::string view_id, event_id;
  static ItemArgs read(const CommandCall& call) {
    // Read in its own statement, so viewId is checked before eventId.
    auto view_id = read_string_arg(call.name, "viewId", call.payload);
    return {std::move(view_id), read_string_arg(call.name, "eventId", call.payload)};
  }
};

// An item ready to be acted on. The shared pointer keeps the timeline alive across later awaits,
// even if the view lets go of it meanwhile.
struct TargetItem {
  std::shared_ptr<matrix::timeline::Timeline> timeline;
  send::ItemRef ref;
};

// Takes args by value because both strings are moved out of it. The view is looked up before the
// item id is parsed, so an unknown view is reported ahead of a bad id.
runtime::awaitable<TargetItem> find_target(Engine& engine, ItemArgs args) {
  auto timeline = co_await find_view(engine, std::move(args.view_id));
  co_return TargetItem{std::move(timeline), send::parse_item_ref(std::move(args.event_id))};
}

}  // namespace

runtime::awaitable<std::string> cmd_send_message(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto message = read_outgoing_arg(call.name, call.payload);
  auto timeline = co_await find_view(*engine, std::move(view_id));
  json content = message_content(message);
  if (!message.reply_to) {
    co_await send::send_event(timeline, "m.room.message", std::move(content));
  } else {
    // Parsed before either the content or the target is handed over, so a bad reply id sends
    // nothing.
    auto target = send::parse_reply_target(*message.reply_to);
    co_await send::send_reply(timeline, std::move(content), std::move(target));
  }
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_edit_message(std::shared_ptr<Engine> engine, CommandCall call) {
  auto item = ItemArgs::read(call);
  auto message = read_outgoing_arg(call.name, call.payload);
  auto caption = read_bool_arg(call.name, "caption", call.payload);
  auto target = co_await find_target(*engine, std::move(item));
  send::Replacement replacement;
  replacement.caption = caption;
  // Set for both kinds of edit and kept outside the content. That is why the message branch below
  // calls build_message_content directly and not message_content, which would add "m.mentions" to
  // the content as well.
  replacement.mentions = matrix::room::mentions_from_user_ids(message);
  // Only one form is filled in: a caption edit sets the text and its HTML and leaves content at
  // its default, a message edit does the reverse. Text that starts with a slash therefore stays
  // literal in a caption but can act as a command in a message.
  if (caption) {
    // The caption is the text as written: no slash commands, Markdown only for its formatting.
    replacement.caption_text = message.body;
    replacement.caption_html = matrix::room::render_markdown(message.body);
  } else {
    replacement.content = matrix::room::build_message_content(message.body);
  }
  co_await send::edit(target.timeline, std::move(target.ref), std::move(replacement));
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_react(std::shared_ptr<Engine> engine, CommandCall call) {
  auto item = ItemArgs::read(call);
  auto key = read_string_arg(call.name, "key", call.payload);
  auto target = co_await find_target(*engine, std::move(item));
  // One command serves for adding and removing: no argument says which is meant, so that is left
  // to toggle_reaction.
  co_await send::toggle_reaction(target.timeline, std::move(target.ref), std::move(key));
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_redact(std::shared_ptr<Engine> engine, CommandCall call) {
  auto item = ItemArgs::read(call);
  auto reason = read_optional_string_arg(call.name, "reason", call.payload);
  auto target = co_await find_target(*engine, std::move(item));
  co_await send::redact(target.timeline, std::move(target.ref), std::move(reason));
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_retry_send(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  read_string_arg(call.name, "txnId", call.payload);  // required, but the whole room's queue goes on
  auto timeline = co_await find_view(*engine, std::move(view_id));
  // Enabling the queue is all that happens here. The command returns without waiting for a send,
  // so a null result does not mean that the message went out.
  send::queue_of(*timeline)->enable();
  co_return result_json_null();
}

}  // namespace velto
