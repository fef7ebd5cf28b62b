#pragma once
// What a timeline sends through its room's send queue: new messages (in a thread when the timeline
// shows one), replies, edits, reactions and redactions of its items. Each completes once the
// request is queued and its echo shown; the queue sends it in the background.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "matrix/core/ids.hpp"
#include "matrix/room/outgoing.hpp"
#include "matrix/timeline/item.hpp"
#include "matrix/timeline/reducer.hpp"

namespace matrix::timeline {
class Timeline;
}

namespace matrix::send {

class RoomSendQueue;

// How the page names an item: an event id (text starting with "$", checked by the event-id
// grammar), or any other text: a local echo's transaction id, or the item's own id in its view.
struct ItemRef {
  std::string text;
  bool is_event_id = false;
};
// Throws matrix::Error (invalid) with the identifier parser's text for a malformed "$" id.
ItemRef parse_item_ref(std::string text);

// The item that `ref` names among the timeline's current items; throws matrix::Error (invalid)
// "Item not found in the timeline" when none does.
timeline::ItemPtr find_item(const timeline::Timeline& timeline, const ItemRef& ref);

// The id of the item that shows the queued request `transaction_id` in this timeline, if it is shown.
std::optional<std::string> echo_item_id(const timeline::Timeline& timeline, const std::string& transaction_id);

// The send queue of the timeline's room.
std::shared_ptr<RoomSendQueue> queue_of(const timeline::Timeline& timeline);

// Queues an event of any type as the timeline sends it: in a thread timeline it joins the
// thread. Returns the transaction id.
boost::asio::awaitable<std::string> send_event(std::shared_ptr<timeline::Timeline> timeline, std::string event_type,
                                               nlohmann::json content);
// Queues a reply to `replied_to` (loaded from the timeline or the server; fails when it cannot be).
boost::asio::awaitable<std::string> send_reply(std::shared_ptr<timeline::Timeline> timeline, nlohmann::json content,
                                               core::EventId replied_to);
// Queues a file message: `upload` for the client's upload hook, then its event, with `content`
// shown meanwhile (and, as the event's caption and relation, taken over by it). With `reply_to` it
// is a reply as send_reply makes it; in a thread timeline it joins the thread.
boost::asio::awaitable<std::string> send_upload(std::shared_ptr<timeline::Timeline> timeline, std::string event_type,
                                                nlohmann::json content, nlohmann::json upload,
                                                std::optional<core::EventId> reply_to);

// The event id a message replies to: refused with the identifier parser's text unless it is one
// ("leading sigil is incorrect or missing" for any text not starting with "$").
core::EventId parse_reply_target(std::string_view text);

// A new text for a message, or a new caption for a media message. A message not sent yet changes
// in the queue (a file still to be uploaded only in its caption).
struct Replacement {
  bool caption = false;
  nlohmann::json content;  // message: the new content (build_message_content) without mentions
  std::string caption_text;
  std::optional<std::string> caption_html;
  room::Mentions mentions;
};
boost::asio::awaitable<void> edit(std::shared_ptr<timeline::Timeline> timeline, ItemRef ref, Replacement replacement);

// Adds the user's reaction `key` to the item, or takes it away when it is there. True when added.
boost::asio::awaitable<bool> toggle_reaction(std::shared_ptr<timeline::Timeline> timeline, ItemRef ref,
                                             std::string key);

// Redacts the item's event, or withdraws a local echo that has not been sent.
boost::asio::awaitable<void> redact(std::shared_ptr<timeline::Timeline> timeline, ItemRef ref,
                                    std::optional<std::string> reason);

}  // namespace matrix::send
