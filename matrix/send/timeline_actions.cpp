/*
 * Turns what a user does to a timeline (send, reply, upload, edit, react, redact) into requests on
 * the room's send queue. An action on an existing item first resolves its ItemRef through
 * find_item, then branches on whether the server has the event: if not, the queued request is
 * changed, withdrawn or followed by a dependent one; if so, a new event is queued that names the
 * event id. The functions hold no state of their own. An item only shows how things stood when it
 * was looked up, so the edit and reaction paths ask the queue again before they act on a queued
 * request.
 */
#include "matrix/send/timeline_actions.hpp"

#include "matrix/client.hpp"
#include "matrix/core/error.hpp"
#include "matrix/core/json.hpp"
#include "matrix/room/requests.hpp"
#include "matrix/send/send_queue.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/timeline/event_content.hpp"
#include "matrix/timeline/timeline.hpp"
#include "runtime/executor.hpp"

namespace matrix::send {

namespace net = boost::asio;
namespace tl = matrix::timeline;
using nlohmann::json;

namespace {

// Null for a null item and for one that is not an event. The result points into the item, so the
// caller must keep the ItemPtr while using it.
const tl::EventTimelineItem* event_item(const tl::ItemPtr& item) {
  return item ? std::get_if<tl::EventTimelineItem>(&item->kind) : nullptr;
}

const tl::LocalEcho* echo_of(const tl::EventTimelineItem& ev) { return std::get_if<tl::LocalEcho>(&ev.origin); }

// A local echo the server has not accepted yet.
bool unsent(const tl::EventTimelineItem& ev) {
  // An echo in state Sent does not count, so it is handled by event id like any server event. A
  // failed one does count: a refused message can still be edited or withdrawn in the queue.
  const auto* echo = echo_of(ev);
  return echo && !std::holds_alternative<tl::Sent>(echo->send_state);
}

// The newest event of the timeline the server has (for a thread timeline: its latest message).
std::optional<std::string> latest_event_id(const tl::Timeline& timeline) {
  auto items = timeline.items();
  // Walks from the newest end and skips items without an event id: for $a, $b and an echo that has
  // no id yet, the result is $b.
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (const auto* ev = event_item(*it))
      if (auto id = tl::event_id(*ev)) return id;
  return std::nullopt;
}

// The event id is taken by reference across the awaits, so the caller's string must live until the
// result is there; awaiting the call in the same expression, as done below, ensures that.
net::awaitable<json> load_event(std::shared_ptr<tl::Timeline> timeline, const std::string& event_id) {
  if (auto held = timeline->event_json(event_id)) co_return *held;
  core::ApiRequest request;
  request.path = {"_matrix", "client", "v3", "rooms", timeline->room_id(), "event", event_id};
  co_return co_await timeline->owner()->request(std::move(request));
}

// The original content of a message to edit: the timeline's decrypted copy, else the server's.
net::awaitable<json> original_content(std::shared_ptr<tl::Timeline> timeline, const std::string& event_id) {
  json event = co_await load_event(timeline, event_id);
  // The server's copy of an encrypted event holds only ciphertext, but its content is still an
  // object and would pass the check below, so the edit would be built from the ciphertext.
  if (core::get_string(event, "type").value_or("") == "m.room.encrypted")
    throw Error(Error::Kind::state, "The message to edit could not be decrypted");
  auto content = event.find("content");
  if (content == event.end() || !content->is_object()) throw Error(Error::Kind::protocol, "The message has no content");
  co_return *content;
}

// The relation of a new message of this timeline: a reply to `replied_to` (loaded from the
// timeline or the server; fails when it cannot be), in the thread of the timeline or of the message
// it answers; else, in a thread timeline, the thread; else none.
net::awaitable<std::optional<json>> new_message_relation(std::shared_ptr<tl::Timeline> timeline,
                                                         std::optional<core::EventId> replied_to) {
  const auto& focus = timeline->focus();
  if (!replied_to) {
    if (focus.kind != tl::FocusKind::thread) co_return std::nullopt;
    const auto root = core::EventId::parse(focus.event_id);
    // With root $r and replies $a and $b this gives $b; with no event id in the timeline yet it
    // falls back to $r itself.
    const auto latest = core::EventId::parse(latest_event_id(*timeline).value_or(focus.event_id));
    co_return room::thread_message_relation(root, latest);
  }
  // Loaded even in a thread timeline, where the content is not read, so that a reply to an event
  // that cannot be found fails here, before anything is queued.
  json target = co_await load_event(timeline, replied_to->str());
  std::optional<std::string> thread_root;
  if (focus.kind == tl::FocusKind::thread) {
    thread_root = focus.event_id;
  } else {
    // Outside a thread timeline the answered message decides: if $b is in the thread of $r, the
    // reply to $b joins thread $r; a target with any other relation, or none, gets a plain reply.
    auto rel = tl::relation_of(target.value("content", json::object()));
    if (rel.rel_type == "m.thread" && !rel.event_id.empty()) thread_root = rel.event_id;
  }
  co_return thread_root ? room::thread_reply_relation(core::EventId::parse(*thread_root), *replied_to)
                        : room::reply_relation(*replied_to);
}

net::awaitable<void> require_joined(std::shared_ptr<tl::Timeline> timeline) {
  auto client = timeline->owner();
  auto stores = client->extension<store::AccountStores>();
  if (!stores || !stores->state) throw Error(Error::Kind::state, "the client has no stores");
  store::StateStore* raw = stores->state.get();
  const std::string* room_id = &timeline->room_id();
  // The store is read off this coroutine's thread. The raw pointers stay valid because the
  // coroutine frame holds both stores and timeline until the read is done.
  auto info = co_await runtime::blocking([raw, room_id] { return raw->room(*room_id); });
  if (!info) throw Error(Error::Kind::state, "Unknown room");
  if (info->membership != store::Membership::joined) throw room::WrongRoomState("Joined", info->membership);
}

}  // namespace

// A leading '$' marks an event id, which must parse. Other text, empty included, passes unchecked
// and is left for find_item to match.
ItemRef parse_item_ref(std::string text) {
  if (!text.empty() && text.front() == '$') {
    core::EventId::parse(text);  // throws the parser's text
    return {std::move(text), true};
  }
  return {std::move(text), false};
}

// Returns the first match or throws, never null, and the match is always an event item. The
// actions below rely on this when they dereference event_item(item) without a check.
tl::ItemPtr find_item(const tl::Timeline& timeline, const ItemRef& ref) {
  for (const auto& item : timeline.items()) {
    const auto* ev = event_item(item);
    if (!ev) continue;
    if (ref.is_event_id) {
      if (tl::event_id(*ev) == ref.text) return item;
      continue;
    }
    // The page names an unsent item by its own id; a transaction id works as well.
    if (item->unique_id == ref.text) return item;
    if (const auto* echo = echo_of(*ev); echo && echo->transaction_id == ref.text) return item;
  }
  throw Error(Error::Kind::invalid, "Item not found in the timeline");
}

// Leads from the transaction id a send returned to the item showing it; nullopt when no echo in
// the timeline carries that id.
std::optional<std::string> echo_item_id(const tl::Timeline& timeline, const std::string& txn) {
  for (const auto& item : timeline.items())
    if (const auto* ev = event_item(item))
      if (const auto* echo = echo_of(*ev); echo && echo->transaction_id == txn) return item->unique_id;
  return std::nullopt;
}

std::shared_ptr<RoomSendQueue> queue_of(const tl::Timeline& timeline) {
  return SendQueues::of(timeline.owner())->room(timeline.room_id());
}

core::EventId parse_reply_target(std::string_view text) {
  // A transaction id never names the message replied to.
  if (text.empty() || text.front() != '$') throw Error(Error::Kind::invalid, "leading sigil is incorrect or missing");
  return core::EventId::parse(text);
}

net::awaitable<std::string> send_event(std::shared_ptr<tl::Timeline> timeline, std::string event_type, json content) {
  // A relation the caller has set is kept. Content that is not an object is queued as it is, since
  // no relation can be added to it.
  if (content.is_object() && !content.contains("m.relates_to"))
    if (auto relation = co_await new_message_relation(timeline, std::nullopt))
      content["m.relates_to"] = std::move(*relation);
  co_return co_await queue_of(*timeline)->send(std::move(event_type), std::move(content));
}

net::awaitable<std::string> send_reply(std::shared_ptr<tl::Timeline> timeline, json content,
                                       core::EventId replied_to) {
  // The dereference needs no check: given a message to reply to, new_message_relation returns a
  // relation or throws. A relation already in the content is overwritten.
  content["m.relates_to"] = *co_await new_message_relation(timeline, std::move(replied_to));
  co_return co_await queue_of(*timeline)->send("m.room.message", std::move(content));
}

net::awaitable<std::string> send_upload(std::shared_ptr<tl::Timeline> timeline, std::string event_type, json content,
                                        json upload, std::optional<core::EventId> reply_to) {
  if (auto relation = co_await new_message_relation(timeline, std::move(reply_to)))
    content["m.relates_to"] = std::move(*relation);
  co_return co_await queue_of(*timeline)->send_upload(std::move(event_type), std::move(content), std::move(upload));
}

net::awaitable<void> edit(std::shared_ptr<tl::Timeline> timeline, ItemRef ref, Replacement replacement) {
  const auto item = find_item(*timeline, ref);
  const auto* ev = event_item(item);
  if (!tl::is_own(*ev) || !tl::is_editable(*ev)) throw Error(Error::Kind::invalid, "This event cannot be edited");
  auto queue = queue_of(*timeline);

  if (unsent(*ev)) {
    // Not sent yet: the queued message itself changes, and only the new content goes out.
    const std::string txn = echo_of(*ev)->transaction_id;
    // The item may be out of date by now. The queue's own copy is the base of the change, and when
    // it is gone there is nothing left to change in place.
    const auto queued = queue->request(txn);
    if (!queued) throw Error(Error::Kind::state, "invalid local echo state");
    json updated;
    if (replacement.caption) {
      updated = room::with_caption(queued->content, replacement.caption_text, replacement.caption_html);
    } else {
      if (queued->kind == RequestKind::upload)
        throw Error(Error::Kind::invalid, "Only the caption of a file can be changed before it is sent");
      updated = replacement.content;
      // The replacement takes the place of the whole content, so without this copy an unsent reply
      // or thread message would lose its relation when edited.
      if (queued->content.contains("m.relates_to")) updated["m.relates_to"] = queued->content["m.relates_to"];
    }
    updated["m.mentions"] = room::mentions_json(replacement.mentions);
    if (co_await queue->edit(txn, updated)) co_return;
    // It is going out right now: the edit follows it, made from what is being sent.
    const auto now = queue->request(txn);
    // edit() returns false both for a request going out and for one that is gone; this second look
    // tells them apart, as only a request still queued can have an edit follow it.
    if (!now) throw Error(Error::Kind::state, "invalid local echo state");
    // While the upload runs, the queued content is only what is shown meanwhile. The event's real
    // content comes from the upload hook, so an edit made now would start from the wrong one.
    if (now->kind == RequestKind::upload)
      throw Error(Error::Kind::state, "The caption can be changed once the file is sent");
    const auto placeholder = core::EventId::parse("$placeholder");
    json later = replacement.caption
                     ? room::caption_edit_content(placeholder, now->content, replacement.caption_text,
                                                  replacement.caption_html, replacement.mentions)
                     : room::message_edit_content(placeholder, now->content, replacement.content, replacement.mentions);
    // The edit builders want an event id, but the message has none yet. They are given the
    // placeholder, and the transaction id then replaces it; the queue puts in the real event id
    // once the server has answered.
    later["m.relates_to"]["event_id"] = txn;
    co_await queue->send_after(txn, "m.room.message", std::move(later));
    co_return;
  }

  const auto original_id = core::EventId::parse(*tl::event_id(*ev));
  const json original = co_await original_content(timeline, original_id.str());
  json content = replacement.caption
                     ? room::caption_edit_content(original_id, original, replacement.caption_text,
                                                  replacement.caption_html, replacement.mentions)
                     : room::message_edit_content(original_id, original, replacement.content, replacement.mentions);
  co_await queue->send("m.room.message", std::move(content));
}

// Returns true when the reaction was added, false when it was taken away.
net::awaitable<bool> toggle_reaction(std::shared_ptr<tl::Timeline> timeline, ItemRef ref, std::string key) {
  const auto item = find_item(*timeline, ref);
  const auto* ev = event_item(item);
  // An unsent echo has just a transaction id, an event from the server just an event id, and a
  // Sent echo can have both. The lookup of the user's own reaction therefore gets both, with an
  // empty string for a missing one.
  const std::string target_id = tl::event_id(*ev).value_or("");
  const std::string target_txn = echo_of(*ev) ? echo_of(*ev)->transaction_id : std::string();
  auto queue = queue_of(*timeline);

  if (auto mine = timeline->own_reaction(target_id, target_txn, key)) {
    // Taken away: a reaction still queued is withdrawn, a sent one redacted.
    if (mine->transaction_id && queue->holds(*mine->transaction_id)) {
      co_await queue->abort(*mine->transaction_id);
    } else if (mine->event_id) {
      co_await queue->redact(*mine->event_id, std::nullopt);
    }
    co_return false;
  }
  // The event id wins when both are known, so a reaction to a Sent echo is queued as an ordinary
  // event and waits for no other request.
  if (!target_id.empty()) {
    co_await queue->send("m.reaction", room::reaction_content(core::EventId::parse(target_id), key));
  } else {
    // The message is still being sent: the reaction follows it and names it by its event id then.
    json content{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target_txn}, {"key", key}}}};
    co_await queue->send_after(target_txn, "m.reaction", std::move(content));
  }
  co_return true;
}

net::awaitable<void> redact(std::shared_ptr<tl::Timeline> timeline, ItemRef ref, std::optional<std::string> reason) {
  const auto item = find_item(*timeline, ref);
  const auto* ev = event_item(item);
  auto queue = queue_of(*timeline);
  if (unsent(*ev)) {
    // Covers failed messages too. If the request is going out at this moment, the queue redacts it
    // once sent, which is why the reason is passed on.
    co_await queue->abort(echo_of(*ev)->transaction_id, std::move(reason));
    co_return;
  }
  const auto id = tl::event_id(*ev);
  if (!id) throw Error(Error::Kind::state, "invalid local echo state");
  // Reads the membership from the local store, so a redaction in a room the user has left fails
  // here instead of being queued. Withdrawing an unsent message, above, skips this check.
  co_await require_joined(timeline);
  co_await queue->redact(*id, std::move(reason));
}

}  // namespace matrix::send
