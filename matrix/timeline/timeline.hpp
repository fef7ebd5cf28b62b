#pragma once
// A room's timeline with one focus (the live conversation, the context of one event, one thread, or
// the pinned events). It owns a reducer and does all of its I/O: it draws the last events from the
// event cache, pages through the server's history, decrypts, and follows sync. Subscribers get the
// current items and then every change batch, with nothing lost or doubled in between.
//
// Used from several tasks at once through a shared handle: the reducer sits behind a mutex that
// is never held across an await; paginations of one timeline run one after another.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matrix/timeline/reducer.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace matrix {
class Client;
namespace crypto {
class Encryption;
}
}  // namespace matrix

namespace matrix::timeline {

struct TimelineFocus {
  FocusKind kind = FocusKind::live;
  std::string event_id;                // the event of an event focus, the root of a thread focus
  std::uint16_t context_events = 30;   // around the event of an event focus
  bool hide_threaded_replies = true;   // live and event focus
};

using BatchPtr = std::shared_ptr<const ItemBatch>;

// The items now and the batches from then on.
struct ItemSubscription {
  std::vector<ItemPtr> snapshot;
  runtime::Subscriber<BatchPtr> batches;
};

class Timeline : public std::enable_shared_from_this<Timeline> {
 public:
  // Batches a subscriber may leave unread before it is told it lagged (then it gets one reset).
  static constexpr std::size_t stream_capacity = 256;
  // Pinned events fetched at the same time.
  static constexpr std::size_t pinned_fetch_limit = 5;

  // Builds the timeline and loads its first items: the cached last events (live), the event with
  // its context, the thread root, or the pinned events. Throws matrix::Error.
  static boost::asio::awaitable<std::shared_ptr<Timeline>> build(std::shared_ptr<Client> client, std::string room_id,
                                                                 TimelineFocus focus, std::string id_prefix);
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  const std::string& room_id() const { return room_id_; }
  const TimelineFocus& focus() const { return focus_; }
  std::vector<ItemPtr> items() const;
  ItemSubscription subscribe();

  // Loads up to `count` older (newer) events; true when the start (end) of the timeline was
  // reached. One pagination at a time per timeline.
  boost::asio::awaitable<bool> paginate_backwards(std::uint16_t count);
  boost::asio::awaitable<bool> paginate_forwards(std::uint16_t count);

  // Sends a read receipt ("m.read" or "m.read.private") for the newest event shown, in the thread
  // the focus implies, unless the user's receipt is already there or later. True when one was sent.
  boost::asio::awaitable<bool> mark_read(std::string receipt_type);

  // The client the timeline belongs to; throws matrix::Error (state) when it is gone.
  std::shared_ptr<Client> owner() const { return client(); }
  // An event of this timeline as it holds it (decrypted when it could be).
  std::optional<nlohmann::json> event_json(const std::string& event_id) const;

  std::optional<TimelineReducer::OwnReaction> own_reaction(const std::string& target_event_id,
                                                           const std::string& target_transaction_id,
                                                           const std::string& key) const;

  // The send queue's echoes.
  void echo_queued(EchoInput echo);
  void echo_changed(const std::string& transaction_id, SendState state);
  void echo_edited(const std::string& transaction_id, const std::string& event_type, nlohmann::json content);
  void echo_removed(const std::string& transaction_id);

 private:
  Timeline(std::shared_ptr<Client> client, std::string room_id, TimelineFocus focus, ReducerSettings settings,
           RoomFacts facts);

  // Applies one reducer input under the lock and publishes its batch.
  template <typename F>
  void apply(F input);
  void publish(ItemBatch batch);

  boost::asio::awaitable<void> load_initial();
  boost::asio::awaitable<void> load_pinned();
  // The room's pinned list changed (or may have): the pinned view starts again from the new list.
  boost::asio::awaitable<void> reload_pinned();
  boost::asio::awaitable<std::vector<std::string>> pinned_ids();
  boost::asio::awaitable<std::vector<nlohmann::json>> fetch_pinned(const std::vector<std::string>& ids);
  boost::asio::awaitable<void> follow_sync();
  boost::asio::awaitable<void> on_sync(const std::vector<nlohmann::json>& events, bool receipts, bool to_device,
                                       bool state_changed);
  boost::asio::awaitable<std::vector<nlohmann::json>> decrypt_all(std::vector<nlohmann::json> events);
  boost::asio::awaitable<void> retry_decryption();
  boost::asio::awaitable<void> fetch_replies();
  boost::asio::awaitable<void> refresh_receipts_and_marker();
  boost::asio::awaitable<void> refresh_room_facts();
  boost::asio::awaitable<nlohmann::json> get(std::vector<std::string> path,
                                             std::vector<std::pair<std::string, std::string>> query);
  std::shared_ptr<Client> client() const;
  std::optional<std::string> receipt_thread() const;

  std::weak_ptr<Client> client_;
  std::string room_id_;
  TimelineFocus focus_;
  std::string own_user_id_;
  std::shared_ptr<crypto::Encryption> encryption_;

  mutable std::mutex mutex_;  // guards reducer_, published_, settings_ and facts_
  ReducerSettings settings_;  // what reducer_ was made with (a pinned view makes it again)
  RoomFacts facts_;
  TimelineReducer reducer_;
  std::vector<ItemPtr> published_;  // the items as the stream's batches left them (what a reset sends)
  runtime::Broadcast<BatchPtr> stream_;

  runtime::AsyncMutex paginate_mutex_;
  // Backward pagination: the cache position to continue below, then the server token; forward
  // pagination (event focus) has a server token only.
  std::optional<std::int64_t> cache_position_;
  std::optional<std::int64_t> gap_position_;  // the cached gap back_token_ came from
  std::optional<std::string> back_token_, forward_token_;
  bool back_done_ = false, forward_done_ = true;
  bool back_started_ = false;
  std::optional<std::string> own_receipt_;  // the event of the receipt this timeline last sent
  std::vector<std::string> pinned_;          // the pinned list a pinned view shows
  std::uint64_t pinned_generation_ = 0;      // how often it was loaded again

  runtime::TaskHandle sync_task_;
};

}  // namespace matrix::timeline
