/*
 * Keeps a view of one room in step with the event cache, the server and the client's own sends,
 * and publishes its changes as batches. Events are read from the cache or fetched, decrypted, and
 * handed to the reducer through apply, which updates the published list and sends the batch. build
 * loads the first events and starts the task that follows sync; paging then extends the same
 * reducer. mutex_ guards the reducer and is released before each await, while paginate_mutex_ is
 * held across a whole paging call.
 */
#include "matrix/timeline/timeline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>

#include "matrix/client.hpp"
#include "matrix/core/json.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/push/evaluator.hpp"
#include "matrix/room/unread.hpp"
#include "matrix/send/send_queue.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::timeline {

using boost::asio::awaitable;
using core::get_string;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "matrix::timeline";
// With this filter the server sends the member events of the senders on a page rather than those
// of the whole room.
const char* const kLazyMembers = R"({"lazy_load_members":true})";

// Loading needs both the state store and the event cache, so a client lacking either fails here
// with a state error instead of at a null pointer later.
std::shared_ptr<store::AccountStores> stores_of(const Client& client) {
  auto stores = client.extension<store::AccountStores>();
  if (!stores || !stores->state || !stores->event_cache) throw Error(Error::Kind::state, "the client has no stores");
  return stores;
}

// Copies the objects under a key of a server answer. A missing key or a value that is no array
// gives an empty list, and entries that are no objects are dropped, so a malformed answer does not
// end the loading with an exception.
std::vector<json> json_array(const json& answer, std::string_view key) {
  std::vector<json> out;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_object()) out.push_back(e);
  return out;
}

Timestamp now_ms() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The settings and facts are kept here as well as in the reducer: reload_pinned builds a new
// reducer from these copies, and refresh_room_facts compares new facts with facts_ to see whether
// anything changed.
Timeline::Timeline(std::shared_ptr<Client> client, std::string room_id, TimelineFocus focus, ReducerSettings settings,
                   RoomFacts facts)
    : client_(client),
      room_id_(std::move(room_id)),
      focus_(std::move(focus)),
      own_user_id_(settings.own_user_id),
      settings_(settings),
      facts_(facts),
      reducer_(std::move(settings), std::move(facts)),
      stream_(stream_capacity, [this] {
        // Runs under the stream's lock, where published_ is written too.
        return std::make_shared<const ItemBatch>(ItemBatch{list::Reset<ItemPtr>{published_}});
      }) {}

Timeline::~Timeline() {
  sync_task_.abort();
  stream_.close();
}

// client_ is a weak pointer, so the timeline does not keep its client alive through it. The
// returned pointer does so for as long as the caller holds it.
std::shared_ptr<Client> Timeline::client() const {
  auto c = client_.lock();
  if (!c) throw Error(Error::Kind::state, "the client is gone");
  return c;
}

// Builds a timeline in steps that depend on each other: settings and facts from the stores,
// decryption, the subscription to sync, the first load, and then the replies which the loaded
// events call for. The caller gets the timeline once these are finished.
awaitable<std::shared_ptr<Timeline>> Timeline::build(std::shared_ptr<Client> client, std::string room_id,
                                                     TimelineFocus focus, std::string id_prefix) {
  auto user = client->user_id();
  if (!user) throw Error(Error::Kind::state, "not signed in");
  auto stores = stores_of(*client);
  auto state_events = co_await runtime::blocking([&] { return stores->state->state_events(room_id); });

  ReducerSettings settings;
  settings.id_prefix = std::move(id_prefix);
  settings.own_user_id = user->str();
  settings.focus = focus.kind;
  settings.hide_threaded_replies = focus.hide_threaded_replies;
  if (focus.kind == FocusKind::thread) settings.thread_root = focus.event_id;
  auto facts = room_facts_from_state(room_id, state_events);
  // Highlights as the user's push rules decide them.
  auto [rules_content, info] = co_await runtime::blocking([&] {
    return std::make_pair(stores->state->account_data("", "m.push_rules"), stores->state->room(room_id));
  });
  // Without a stored room record there is no push context to evaluate the rules in, and
  // is_highlight stays unset.
  if (info) {
    auto rules = std::make_shared<const push::Ruleset>(push::ruleset_from_account_data(rules_content, user->str()));
    auto levels = std::make_shared<const room::PowerLevels>(facts.levels);
    auto context = room::push_context(room::RoomState(state_events), *info, user->str(), *levels);
    // levels is not used in the body; capturing it keeps the power levels that context was built
    // from alive as long as the function itself.
    settings.is_highlight = [rules, levels, context](const json& event) {
      return push::evaluate(*rules, event, context).actions.highlight;
    };
  }

  std::shared_ptr<Timeline> t(
      new Timeline(client, std::move(room_id), std::move(focus), std::move(settings), std::move(facts)));
  // A timeline without encryption still works: decrypt_all and retry_decryption return at once
  // while encryption_ is null.
  try {
    t->encryption_ = co_await crypto::Encryption::for_client(client);
  } catch (const std::exception& e) {
    VLOG_WARN(kLog, "no decryption: {}", e.what());
  }

  // Follow sync from before the first read of the cache, so nothing falls between the two
  // (what arrives twice is taken once).
  std::optional<runtime::Subscriber<std::shared_ptr<const sync::SyncChanges>>> changes;
  // The view around an event grows towards the present through paginate_forwards. Events from sync
  // could follow its last loaded event with the ones between them missing.
  const bool follows_sync = t->focus_.kind != FocusKind::event;
  if (follows_sync)
    if (auto sync = client->extension<sync::SyncService>()) changes = sync->subscribe();

  if (t->focus_.kind == FocusKind::pinned) co_await t->load_pinned();
  else co_await t->load_initial();
  co_await t->refresh_receipts_and_marker();
  co_await t->fetch_replies();
  // The messages this client is sending show in the live conversation and in threads.
  if (follows_sync) send::SendQueues::of(client)->room(t->room_id_)->attach(t);

  if (changes) {
    // The task holds the timeline weakly while it waits for sync, and self lasts for one round.
    // Waiting therefore does not keep an unused timeline alive, and its destructor can run and
    // abort the task.
    std::weak_ptr<Timeline> weak = t;
    t->sync_task_ = runtime::spawn([weak, sub = std::move(*changes)]() mutable -> awaitable<void> {
      for (;;) {
        auto received = co_await sub.next();
        if (received.status == runtime::StreamStatus::closed) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        if ((received.status != runtime::StreamStatus::item || !received.value) &&
            self->focus_.kind == FocusKind::pinned) {
          co_await self->reload_pinned();
          continue;
        }
        if (received.status != runtime::StreamStatus::item || !received.value) {
          // Fell behind: take what the cache holds at the live end (known events are skipped).
          auto stores = stores_of(*self->client());
          auto entries = co_await runtime::blocking([&] { return stores->event_cache->latest(self->room_id_, 100); });
          std::vector<json> events;
          for (auto& e : entries)
            if (e.event) events.push_back(std::move(*e.event));
          // All flags are set because the missed rounds may have brought receipts, room keys or
          // state changes as well as events.
          co_await self->on_sync(events, true, true, true);
          continue;
        }
        const sync::SyncChanges& ch = **received.value;
        if (self->focus_.kind == FocusKind::pinned) {
          // Pins are room state: a change of the room may be a change of the list.
          if (ch.rooms.count(self->room_id_) != 0) co_await self->reload_pinned();
          // New keys may open pinned events even when the list of pins is unchanged.
          if (!ch.to_device.empty()) co_await self->retry_decryption();
          continue;
        }
        std::vector<json> events;
        if (auto it = ch.timeline.find(self->room_id_); it != ch.timeline.end()) events = it->second;
        const bool room_changed = ch.rooms.count(self->room_id_) != 0;
        if (events.empty() && !room_changed && ch.to_device.empty()) continue;
        // A change of the room counts as both new receipts and new state, since the lookup in
        // ch.rooms does not tell them apart. refresh_room_facts drops the state part again if the
        // facts turn out equal.
        co_await self->on_sync(events, room_changed, !ch.to_device.empty(), room_changed);
      }
    });
  }
  co_return t;
}

// --- publishing --------------------------------------------------------------------------------

template <typename F>
void Timeline::apply(F input) {
  // The reducer's changes reach subscribers through here. The input, the update of published_ and
  // the send all happen under mutex_, so batches go out in the order the reducer made them; an
  // empty batch sends nothing. Locks are taken in the order mutex_, then the stream's. The
  // constructor's snapshot callback reads published_ rather than reducer_, and so needs no mutex_
  // while it holds the stream's lock.
  std::lock_guard lock(mutex_);
  ItemBatch batch = input(reducer_);
  if (batch.empty()) return;
  auto shared = std::make_shared<const ItemBatch>(std::move(batch));
  stream_.send_with([&]() -> std::optional<BatchPtr> {
    // The batch's own changes, not a copy of every item: a send or an echo costs what it changed,
    // however long the timeline is.
    list::apply_changes(published_, *shared);
    // Where asserts are on, checks that replaying the changes gives the reducer's own list. A
    // batch that left out a change would make subscribers drift away from what items() returns.
    assert(published_ == reducer_.items());
    return shared;
  });
}

std::vector<ItemPtr> Timeline::items() const {
  std::lock_guard lock(mutex_);
  return reducer_.items();
}

std::optional<json> Timeline::event_json(const std::string& event_id) const {
  std::lock_guard lock(mutex_);
  return reducer_.event_json(event_id);
}

std::optional<TimelineReducer::OwnReaction> Timeline::own_reaction(const std::string& target_event_id,
                                                                   const std::string& target_transaction_id,
                                                                   const std::string& key) const {
  std::lock_guard lock(mutex_);
  return reducer_.own_reaction(target_event_id, target_transaction_id, key);
}

ItemSubscription Timeline::subscribe() {
  // The snapshot and the subscription are taken under the lock that apply holds, so no batch falls
  // between them: a change is either in the returned items or comes over the stream.
  std::lock_guard lock(mutex_);
  return ItemSubscription{reducer_.items(), stream_.subscribe()};
}

void Timeline::echo_queued(EchoInput echo) {
  apply([&](TimelineReducer& r) { return r.echo_queued(std::move(echo)); });
}
// An echo is addressed by its transaction ID here and in the two methods below, as a message still
// being sent may have no event ID yet.
void Timeline::echo_changed(const std::string& transaction_id, SendState state) {
  apply([&](TimelineReducer& r) { return r.echo_changed(transaction_id, std::move(state)); });
}
void Timeline::echo_edited(const std::string& transaction_id, const std::string& event_type, json content) {
  apply([&](TimelineReducer& r) { return r.echo_edited(transaction_id, event_type, std::move(content)); });
}
void Timeline::echo_removed(const std::string& transaction_id) {
  apply([&](TimelineReducer& r) { return r.echo_removed(transaction_id); });
}

// --- loading -----------------------------------------------------------------------------------

awaitable<json> Timeline::get(std::vector<std::string> path, std::vector<std::pair<std::string, std::string>> query) {
  core::ApiRequest request;
  request.method = core::Method::get;
  request.path = std::move(path);
  request.query = std::move(query);
  co_return co_await client()->request(std::move(request));
}

awaitable<void> Timeline::load_initial() {
  auto stores = stores_of(*client());
  switch (focus_.kind) {
    case FocusKind::live: {
      // The last cached events after the last gap; older ones come from the cache on paging.
      constexpr std::size_t kFirst = 40;
      auto entries = co_await runtime::blocking([&] { return stores->event_cache->latest(room_id_, kFirst); });
      std::vector<json> events;
      bool gap = false;
      // Entries come oldest first, so this walks back from the newest and stops at the first gap,
      // beyond which events are missing. With A, gap, B, C the view starts with B and C, and
      // back_token_ takes the gap's token so that paging goes on from there.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->gap) {
          back_token_ = *it->gap;
          gap_position_ = it->position;
          gap = true;
          break;
        }
        if (it->event) events.insert(events.begin(), std::move(*it->event));
      }
      // A full read of 40 entries without a gap means the cache may hold more, so paging continues
      // below the oldest one read. With fewer, cache_position_ stays empty and the next page comes
      // from the server.
      if (!gap && entries.size() == kFirst) cache_position_ = entries.front().position;
      events = co_await decrypt_all(std::move(events));
      apply([&](TimelineReducer& r) { return r.add_live(events); });
      break;
    }
    case FocusKind::event: {
      std::vector<std::string> path = {"_matrix", "client", "v3", "rooms", room_id_, "context", focus_.event_id};
      core::Query query = {{"limit", std::to_string(focus_.context_events)}, {"filter", kLazyMembers}};
      auto answer = co_await get(std::move(path), std::move(query));
      // events_before arrives newest first, the order in which add_older is given its events.
      // events_after is oldest first and goes to add_live behind the event itself.
      auto before = json_array(answer, "events_before");
      before = co_await decrypt_all(std::move(before));
      std::vector<json> after;
      if (auto it = answer.find("event"); it != answer.end() && it->is_object()) after.push_back(*it);
      for (auto& e : json_array(answer, "events_after")) after.push_back(std::move(e));
      after = co_await decrypt_all(std::move(after));
      back_token_ = get_string(answer, "start");
      forward_token_ = get_string(answer, "end");
      back_done_ = !back_token_;
      forward_done_ = !forward_token_;
      // Both halves go out as one batch, so subscribers do not see the older half alone. The
      // changes stay in the order they were made, as each applies to the list left by the one
      // before it.
      apply([&](TimelineReducer& r) {
        auto batch = r.add_older(before, back_done_);
        auto more = r.add_live(after);
        batch.insert(batch.end(), more.begin(), more.end());
        return batch;
      });
      break;
    }
    case FocusKind::thread: {
      std::vector<std::string> path = {"_matrix", "client", "v3", "rooms", room_id_, "event", focus_.event_id};
      // Just the root is loaded here. The replies come through paginate_backwards, whose first
      // request has no token and so begins at the newest reply.
      std::vector<json> events;
      core::Query none;
      events.push_back(co_await get(std::move(path), std::move(none)));
      events = co_await decrypt_all(std::move(events));
      apply([&](TimelineReducer& r) { return r.add_live(events); });
      break;
    }
    case FocusKind::pinned:
      break;
  }
}

awaitable<std::vector<std::string>> Timeline::pinned_ids() {
  auto stores = stores_of(*client());
  auto state = co_await runtime::blocking(
      [&] { return stores->state->state_event(room_id_, "m.room.pinned_events", ""); });
  // The content is written by room members, so each level is checked. A missing or malformed list
  // counts as no pins, and entries that are no strings are skipped.
  std::vector<std::string> ids;
  if (state)
    if (auto c = state->find("content"); c != state->end() && c->is_object())
      if (auto p = c->find("pinned"); p != c->end() && p->is_array())
        for (const auto& id : *p)
          if (id.is_string()) ids.push_back(id.get<std::string>());
  co_return ids;
}

awaitable<void> Timeline::load_pinned() {
  pinned_ = co_await pinned_ids();
  auto events = co_await fetch_pinned(pinned_);
  apply([&](TimelineReducer& r) { return r.add_live(events); });
}

awaitable<void> Timeline::reload_pinned() {
  auto ids = co_await pinned_ids();
  // A room change may have nothing to do with its pins, and an equal list saves the fetches and
  // the rebuild. Order counts in the comparison, so moved pins do rebuild the view.
  if (ids == pinned_) co_return;
  pinned_ = ids;
  auto events = co_await fetch_pinned(ids);
  // Made again from the new list; a generation in the ids keeps them unique for the view's life.
  ++pinned_generation_;
  apply([&](TimelineReducer& r) {
    ReducerSettings settings = settings_;
    // settings_ keeps the first prefix, so the generations do not pile up: after two reloads the
    // prefix "x" becomes "xp2.", not "xp1.p2.".
    settings.id_prefix += "p" + std::to_string(pinned_generation_) + ".";
    r = TimelineReducer(std::move(settings), facts_);
    r.add_live(events);
    // The batch from add_live is dropped because it describes changes to an empty list, while
    // subscribers still hold the old items. A Reset replaces those as a whole.
    return ItemBatch{list::Reset<ItemPtr>{r.items()}};
  });
  // The new reducer knows no receipts, read marker or replies, so they are loaded again.
  co_await refresh_receipts_and_marker();
  co_await fetch_replies();
}

awaitable<std::vector<json>> Timeline::fetch_pinned(const std::vector<std::string>& ids) {
  namespace ops = boost::asio::experimental::awaitable_operators;
  using namespace ops;
  auto stores = stores_of(*client());
  // A few fetches at a time, each taking the next id; results keep the pinned order.
  std::vector<std::optional<json>> found(ids.size());
  // The counter gives each index to one worker, which writes to that slot of found alone. The
  // vector keeps its size meanwhile, so the slots need no lock. With 7 IDs, five fetches start
  // together and the last two go to the workers that come free first.
  std::atomic<std::size_t> next{0};
  auto worker = [&]() -> awaitable<void> {
    for (std::size_t i = next++; i < ids.size(); i = next++) {
      // Caught inside the loop, since an exception leaving one worker would cancel the others in
      // the && group. A failed event leaves its slot empty and is skipped when the results are
      // gathered.
      try {
        auto cached = co_await runtime::blocking([&] { return stores->event_cache->event(room_id_, ids[i]); });
        if (cached) found[i] = std::move(*cached);
        else {
          std::vector<std::string> path = {"_matrix", "client", "v3", "rooms", room_id_, "event", ids[i]};
          core::Query none;
          found[i] = co_await get(std::move(path), std::move(none));
        }
      } catch (const std::exception& e) {
        VLOG_WARN(kLog, "a pinned event could not be loaded: {}", e.what());
      }
    }
  };
  // The worker calls below are written out one by one, so changing the limit without them stops
  // the build.
  static_assert(pinned_fetch_limit == 5);
  co_await (worker() && worker() && worker() && worker() && worker());
  std::vector<json> events;
  for (auto& e : found)
    if (e) events.push_back(std::move(*e));
  co_return co_await decrypt_all(std::move(events));
}

// Loads up to count older entries and returns true once there is nothing older. The lock lets one
// paging call run at a time: each reads the token or cache position and later replaces it, so two
// at once would ask for the same page.
awaitable<bool> Timeline::paginate_backwards(std::uint16_t count) {
  auto guard = co_await paginate_mutex_.lock();
  if (focus_.kind == FocusKind::pinned || back_done_) co_return true;
  // Zero has to end here: further down, an empty cache read would match the count and front()
  // would be called on an empty list.
  if (count == 0) co_return back_done_;
  auto stores = stores_of(*client());

  if (focus_.kind == FocusKind::thread) {
    std::vector<std::pair<std::string, std::string>> query{{"dir", "b"}, {"limit", std::to_string(count)}};
    if (back_token_) query.emplace_back("from", *back_token_);
    std::vector<std::string> path = {"_matrix", "client", "v1", "rooms", room_id_, "relations", focus_.event_id,
                                     "m.thread"};
    auto answer = co_await get(std::move(path), std::move(query));
    back_token_ = get_string(answer, "next_batch");
    back_done_ = !back_token_;
    auto chunk = json_array(answer, "chunk");
    chunk = co_await decrypt_all(std::move(chunk));
    apply([&](TimelineReducer& r) { return r.add_older(chunk, back_done_); });
    co_await fetch_replies();
    co_return back_done_;
  }

  // The event cache first, down to its next gap.
  if (cache_position_) {
    auto entries =
        co_await runtime::blocking([&] { return stores->event_cache->before(room_id_, *cache_position_, count); });
    std::vector<json> newest_first;
    bool gap = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->gap) {
        back_token_ = *it->gap;
        gap_position_ = it->position;
        gap = true;
        break;
      }
      if (it->event) newest_first.push_back(std::move(*it->event));
    }
    // The position is used up by this read and set again if the read was full and met no gap.
    // Otherwise the next call goes to the server, with the gap's token if there was one.
    cache_position_.reset();
    if (!gap && entries.size() == count) cache_position_ = entries.front().position;
    // If the gap came first there is nothing to show yet, and the same call goes on to ask the
    // server for the missing events.
    if (!newest_first.empty()) {
      newest_first = co_await decrypt_all(std::move(newest_first));
      apply([&](TimelineReducer& r) { return r.add_older(newest_first, false); });
      co_await fetch_replies();
      std::lock_guard lock(mutex_);
      // The cache gives no sign of its own that history ends, so the reducer tells whether the
      // events just added reach the start of the room.
      back_done_ = reducer_.reached_start();
      co_return back_done_;
    }
  }

  std::vector<std::pair<std::string, std::string>> query{
      {"dir", "b"}, {"limit", std::to_string(count)}, {"filter", kLazyMembers}};
  if (back_token_) query.emplace_back("from", *back_token_);
  std::vector<std::string> path = {"_matrix", "client", "v3", "rooms", room_id_, "messages"};
  auto answer = co_await get(std::move(path), std::move(query));
  auto chunk = json_array(answer, "chunk");
  back_token_ = get_string(answer, "end");
  // An empty page also ends paging, even if the server sent a token with it.
  back_done_ = !back_token_ || chunk.empty();
  if (gap_position_ && focus_.kind == FocusKind::live) {
    // The page fills the cached gap it was asked for, so a reopened room shows it without the
    // network. Written as the server sent it (encrypted events too), like sync's events.
    // Nothing is older than the room's creation, whatever token the server adds.
    const bool creation = std::any_of(chunk.begin(), chunk.end(), [](const json& e) {
      return get_string(e, "type") == "m.room.create" && get_string(e, "state_key") == "";
    });
    const std::optional<std::string> next = back_done_ || creation ? std::nullopt : back_token_;
    const std::int64_t gap = *gap_position_;
    auto fill = co_await runtime::blocking([&] { return stores->event_cache->fill_gap(room_id_, gap, chunk, next); });
    // Holds what is left of the gap, or becomes empty when the page closed it. A remaining gap is
    // filled by the next page from the server.
    gap_position_ = fill.gap_position;
    // Where the page met events already cached, the next page comes from the cache again.
    if (fill.written && !fill.gap_position && !back_done_) cache_position_ = fill.below;
  }
  chunk = co_await decrypt_all(std::move(chunk));
  auto members = json_array(answer, "state");
  apply([&](TimelineReducer& r) { return r.add_older(chunk, back_done_); });
  if (!members.empty()) co_await refresh_room_facts();
  co_await fetch_replies();
  std::lock_guard lock(mutex_);
  back_done_ = back_done_ || reducer_.reached_start();
  co_return back_done_;
}

awaitable<bool> Timeline::paginate_forwards(std::uint16_t count) {
  auto guard = co_await paginate_mutex_.lock();
  // Paging forward applies to the view around an event. Other kinds get true at once, the answer
  // for nothing newer to load.
  if (focus_.kind != FocusKind::event || forward_done_ || !forward_token_) co_return true;
  std::vector<std::string> path = {"_matrix", "client", "v3", "rooms", room_id_, "messages"};
  core::Query query = {
      {"dir", "f"}, {"limit", std::to_string(count)}, {"filter", kLazyMembers}, {"from", *forward_token_}};
  auto answer = co_await get(std::move(path), std::move(query));
  auto chunk = json_array(answer, "chunk");
  forward_token_ = get_string(answer, "end");
  forward_done_ = !forward_token_ || chunk.empty();
  chunk = co_await decrypt_all(std::move(chunk));
  // A page read with dir f is oldest first, so it goes in at the newer end like events from sync.
  apply([&](TimelineReducer& r) { return r.add_live(chunk); });
  co_await fetch_replies();
  co_return forward_done_;
}

// --- sync, decryption, replies, receipts -------------------------------------------------------

awaitable<void> Timeline::on_sync(const std::vector<json>& events, bool receipts, bool to_device, bool state_changed) {
  // Events go in first, so that the receipts, keys and replies handled after them find the events
  // they refer to.
  if (!events.empty()) {
    auto clear = co_await decrypt_all(events);
    apply([&](TimelineReducer& r) { return r.add_live(clear); });
    // A state event in the timeline, such as a member's new name, calls for fresh facts even if
    // the caller reported no state change.
    for (const auto& e : events)
      if (e.contains("state_key")) state_changed = true;
  }
  if (state_changed) co_await refresh_room_facts();
  if (receipts) co_await refresh_receipts_and_marker();
  // Room keys come with to-device messages.
  if (to_device) co_await retry_decryption();
  co_await fetch_replies();
}

// Returns the list with its length and order unchanged, whether or not decryption succeeds;
// fetch_replies relies on this when it takes the front of a list of one.
awaitable<std::vector<json>> Timeline::decrypt_all(std::vector<json> events) {
  if (!encryption_) co_return events;
  for (auto& e : events) {
    if (get_string(e, "type") != "m.room.encrypted") continue;
    try {
      auto clear = co_await encryption_->decrypt_room_event(room_id_, e);
      e = std::move(clear.event);
    } catch (const std::exception&) {
      // Shown as undecryptable until its key arrives.
    }
  }
  co_return events;
}

awaitable<void> Timeline::retry_decryption() {
  if (!encryption_) co_return;
  std::vector<json> waiting;
  {
    // The waiting events are copied out under the lock and decrypted without it. Each success is
    // applied on its own, so one that still lacks its key does not hold up the others.
    std::lock_guard lock(mutex_);
    waiting = reducer_.undecrypted_events();
  }
  for (auto& e : waiting) {
    auto id = get_string(e, "event_id");
    if (!id) continue;
    try {
      auto clear = co_await encryption_->decrypt_room_event(room_id_, e);
      apply([&](TimelineReducer& r) { return r.decrypted(*id, std::move(clear.event)); });
    } catch (const std::exception&) {
    }
  }
}

awaitable<void> Timeline::fetch_replies() {
  std::vector<std::string> wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = reducer_.take_replies_to_fetch();
  }
  if (wanted.empty()) co_return;
  auto stores = stores_of(*client());
  for (const auto& id : wanted) {
    std::optional<json> event;
    std::string error;
    try {
      event = co_await runtime::blocking([&] { return stores->event_cache->event(room_id_, id); });
      if (!event) {
        std::vector<std::string> path = {"_matrix", "client", "v3", "rooms", room_id_, "event", id};
        core::Query none;
        event = co_await get(std::move(path), std::move(none));
      }
      std::vector<json> one;
      one.push_back(std::move(*event));
      one = co_await decrypt_all(std::move(one));
      event = std::move(one.front());
    } catch (const std::exception& e) {
      // event may already be set or moved from when a later step throws, so it is cleared. The
      // reducer is told of the failure too, with no event and the error's text.
      event.reset();
      error = e.what();
    }
    apply([&](TimelineReducer& r) { return r.reply_loaded(id, std::move(event), error); });
  }
}

// Gives the thread a receipt from this view belongs to: the root's ID in a thread, "main" where
// threaded replies are hidden, and no value otherwise, which makes the receipt unthreaded.
std::optional<std::string> Timeline::receipt_thread() const {
  switch (focus_.kind) {
    case FocusKind::thread: return focus_.event_id;
    case FocusKind::pinned: return std::nullopt;
    default: return focus_.hide_threaded_replies ? std::optional<std::string>("main") : std::nullopt;
  }
}

awaitable<void> Timeline::refresh_receipts_and_marker() {
  auto stores = stores_of(*client());
  auto [receipts, fully_read] = co_await runtime::blocking([&] {
    return std::make_pair(stores->state->receipts(room_id_), stores->state->account_data(room_id_, "m.fully_read"));
  });
  std::vector<ReceiptInput> inputs;
  for (const auto& r : receipts) {
    // Public and private read receipts are treated alike from here on; other types are left out.
    if (r.receipt_type != "m.read" && r.receipt_type != "m.read.private") continue;
    inputs.push_back({r.user_id, r.event_id, r.ts, r.thread_id});
  }
  apply([&](TimelineReducer& r) { return r.set_receipts(inputs); });
  if (fully_read)
    if (auto id = get_string(*fully_read, "event_id"))
      apply([&](TimelineReducer& r) { return r.set_fully_read(*id); });
}

awaitable<void> Timeline::refresh_room_facts() {
  auto stores = stores_of(*client());
  auto state_events = co_await runtime::blocking([&] { return stores->state->state_events(room_id_); });
  auto facts = room_facts_from_state(room_id_, state_events);
  // The comparison runs inside apply so that facts_ is read and replaced under mutex_, together
  // with the reducer's copy.
  apply([&](TimelineReducer& r) {
    // Most syncs of the room change none of its state; rebuilding every item then would only cost
    // time that grows with the timeline.
    if (facts == facts_) return ItemBatch{};
    facts_ = facts;
    return r.set_room(std::move(facts));
  });
}

// Sends a receipt for the newest event and returns true, or returns false if there is no event or
// the user's receipt is known to be that far already. The known position comes from own_receipt_
// or else from the store. It is compared by timeline order first, then by time.
awaitable<bool> Timeline::mark_read(std::string receipt_type) {
  std::optional<std::string> latest;
  std::optional<std::string> known;
  {
    std::lock_guard lock(mutex_);
    // The target is fixed here; events that arrive during the awaits below do not move it.
    latest = reducer_.latest_event_id();
    known = own_receipt_;
  }
  if (!latest) co_return false;
  const auto thread = receipt_thread();
  if (!known) {
    // The user's newest receipt the store knows in this thread, of either kind.
    auto stores = stores_of(*client());
    auto receipts = co_await runtime::blocking([&] { return stores->state->receipts(room_id_); });
    std::lock_guard lock(mutex_);
    for (const auto& r : receipts) {
      if (r.user_id != own_user_id_ || (r.receipt_type != "m.read" && r.receipt_type != "m.read.private")) continue;
      // An unthreaded receipt also counts for the main timeline, but not for a thread: with no
      // thread_id it matches "main", while a view of one thread passes over it.
      const bool same_thread = r.thread_id == thread || (!r.thread_id && thread == "main");
      if (!same_thread) continue;
      if (!known || reducer_.is_at_or_after(r.event_id, *known)) known = r.event_id;
    }
  }
  bool known_is_held = false;
  std::optional<std::int64_t> latest_ts;
  {
    std::lock_guard lock(mutex_);
    // Only forward: nothing when the receipt already sits on this event or a later one.
    if (known && (*known == *latest || reducer_.is_at_or_after(*known, *latest))) co_return false;
    known_is_held = known && reducer_.event_json(*known).has_value();
    if (auto event = reducer_.event_json(*latest)) latest_ts = core::get_int(*event, "origin_server_ts");
  }
  if (known && !known_is_held && latest_ts) {
    // The receipt is on an event this timeline does not hold, such as a newer one outside a view
    // around an older event: the cached event's time says whether it is later.
    auto stores = stores_of(*client());
    auto known_event = co_await runtime::blocking([&] { return stores->event_cache->event(room_id_, *known); });
    if (known_event) {
      auto known_ts = core::get_int(*known_event, "origin_server_ts");
      // A known receipt at time 2000 stops one for an event at 1000. Equal times do not prove that
      // it is later, so the receipt is then sent, as it is when the cache lacks the event.
      if (known_ts && *known_ts > *latest_ts) co_return false;
    }
  }
  core::ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "client", "v3", "rooms", room_id_, "receipt", receipt_type, *latest};
  request.body = json::object();
  if (thread) (*request.body)["thread_id"] = *thread;
  co_await client()->request(std::move(request));
  {
    std::lock_guard lock(mutex_);
    // Another call may have finished during the request, so own_receipt_ is replaced just when the
    // new event is at or after it.
    if (!own_receipt_ || reducer_.is_at_or_after(*latest, *own_receipt_)) own_receipt_ = latest;
  }
  // Puts the receipt into the view at once, with the local clock as its time, ahead of sync
  // bringing it back.
  apply([&](TimelineReducer& r) {
    return r.set_receipts({{own_user_id_, *latest, now_ms(), thread}});
  });
  co_return true;
}

}  // namespace matrix::timeline
