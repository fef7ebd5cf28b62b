/*
 * Pages through the server's list of a room's threads and turns each root and its latest reply
 * into an item. load_next_page keeps the server's token between calls, so one call must finish
 * before the next starts. The mutex covers the collected items, which lets items() copy them while
 * a page is on its way.
 */
#include "matrix/timeline/thread_list.hpp"

#include "matrix/client.hpp"
#include "matrix/core/json.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/timeline/event_content.hpp"
#include "matrix/timeline/room_facts.hpp"
#include "runtime/executor.hpp"

namespace matrix::timeline {

using core::get_string;
using nlohmann::json;

ThreadList::ThreadList(std::shared_ptr<Client> client, std::string room_id)
    : client_(std::move(client)), room_id_(std::move(room_id)) {}

std::vector<ThreadListItem> ThreadList::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

boost::asio::awaitable<bool> ThreadList::load_next_page() {
  if (done_) co_return false;
  core::ApiRequest request;
  request.path = {"_matrix", "client", "v1", "rooms", room_id_, "threads"};
  request.query = {{"limit", std::to_string(page_size)}};
  if (next_token_) request.query.emplace_back("from", *next_token_);
  auto answer = co_await client_->request(std::move(request));
  next_token_ = get_string(answer, "next_batch");
  // A missing next_batch marks this page as the last. The call still returns true because the page
  // was loaded; the following call returns false without a request.
  done_ = !next_token_;

  std::shared_ptr<crypto::Encryption> encryption;
  try {
    encryption = co_await crypto::Encryption::for_client(client_);
  } catch (const std::exception&) {
  }
  // With no state store the facts stay empty, and senders then get no profile.
  RoomFacts facts;
  if (auto stores = client_->extension<store::AccountStores>(); stores && stores->state) {
    auto state = co_await runtime::blocking([&] { return stores->state->state_events(room_id_); });
    facts = room_facts_from_state(room_id_, state);
  }
  // Takes the event by value, as decryption replaces it. When decryption fails the encrypted event
  // stays, so its ID, sender and time are still read.
  auto read = [&](json event) -> boost::asio::awaitable<ThreadEvent> {
    if (encryption && get_string(event, "type") == "m.room.encrypted") {
      try {
        event = (co_await encryption->decrypt_room_event(room_id_, event)).event;
      } catch (const std::exception&) {
      }
    }
    ThreadEvent e;
    e.event_id = get_string(event, "event_id").value_or("");
    e.sender = get_string(event, "sender").value_or("");
    if (const Profile* p = facts.profile(e.sender)) e.sender_profile = *p;
    if (auto ts = core::get_int(event, "origin_server_ts"); ts && *ts > 0) e.ts = static_cast<Timestamp>(*ts);
    if (event.contains("content")) e.content = parse_event_content(event);
    co_return e;
  };

  std::vector<ThreadListItem> page;
  if (auto chunk = answer.find("chunk"); chunk != answer.end() && chunk->is_array()) {
    for (const auto& root : *chunk) {
      if (!root.is_object()) continue;
      ThreadListItem item;
      item.root = co_await read(root);
      // The reply count and latest reply come bundled in the root's unsigned data. They are looked
      // up in the raw root, since read works on its own copy.
      const json* thread = nullptr;
      if (auto u = root.find("unsigned"); u != root.end() && u->is_object())
        if (auto r = u->find("m.relations"); r != u->end() && r->is_object())
          if (auto t = r->find("m.thread"); t != r->end() && t->is_object()) thread = &*t;
      if (thread) {
        if (auto c = core::get_int(*thread, "count"); c && *c > 0) item.num_replies = static_cast<std::uint32_t>(*c);
        if (auto l = thread->find("latest_event"); l != thread->end() && l->is_object())
          item.latest = co_await read(*l);
      }
      page.push_back(std::move(item));
    }
  }
  // Taken after the last await, so the lock is not held while suspended and readers see whole
  // pages.
  std::lock_guard lock(mutex_);
  for (auto& item : page) items_.push_back(std::move(item));
  co_return true;
}

}  // namespace matrix::timeline
