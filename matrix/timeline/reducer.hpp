#pragma once
// The pure heart of a timeline: room events, local echoes, receipts, the read marker and loaded
// replies go in as typed inputs; each input answers with the batch of list changes that turns the
// previous item list into the new one. Items are immutable and shared; an item keeps its id for as
// long as it exists (the id prefix + a counter). Relations that arrive before their target wait for
// it. Nothing here does I/O: the timeline object feeds it and carries its wishes (replies to fetch,
// events to decrypt again) to the network.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "matrix/core/list_change.hpp"
#include "matrix/timeline/event_content.hpp"
#include "matrix/timeline/item.hpp"
#include "matrix/timeline/room_facts.hpp"

namespace matrix::timeline {

using ItemPtr = std::shared_ptr<const TimelineItem>;
using ItemBatch = list::Batch<ItemPtr>;

enum class FocusKind { live, event, thread, pinned };

struct ReducerSettings {
  std::string id_prefix;  // put in front of every item id
  std::string own_user_id;
  FocusKind focus = FocusKind::live;
  std::optional<std::string> thread_root;  // the root of a thread focus
  bool hide_threaded_replies = true;       // live and event focus
  // The local calendar day of a time (days since some epoch); local time when unset.
  std::function<std::int64_t(Timestamp)> local_day;
  // Whether the push rules make an event a highlight for the user; none when unset.
  std::function<bool(const nlohmann::json& event)> is_highlight;
};

// A message or reaction being sent, shown before the server has it.
struct EchoInput {
  std::string transaction_id;
  std::string event_type;
  nlohmann::json content;
  Timestamp ts = 0;
};

// One user's read receipt.
struct ReceiptInput {
  std::string user_id;
  std::string event_id;
  std::optional<Timestamp> ts;
  std::optional<std::string> thread_id;  // none or "main" for the main timeline
};

class TimelineReducer {
 public:
  TimelineReducer(ReducerSettings settings, RoomFacts room);

  const std::vector<ItemPtr>& items() const { return items_; }

  // Events at the live end, oldest first (from sync, or a forward page).
  ItemBatch add_live(const std::vector<nlohmann::json>& events);
  // A page of older events, newest first (as backward pagination returns them). `reached_start`:
  // nothing older exists.
  ItemBatch add_older(const std::vector<nlohmann::json>& newest_first, bool reached_start);
  ItemBatch echo_queued(EchoInput echo);
  ItemBatch echo_changed(const std::string& transaction_id, SendState state);
  // A queued echo's event changed (an edit before it was sent, a relation target filled in).
  ItemBatch echo_edited(const std::string& transaction_id, const std::string& event_type, nlohmann::json content);
  ItemBatch echo_removed(const std::string& transaction_id);
  ItemBatch set_receipts(const std::vector<ReceiptInput>& receipts);
  ItemBatch set_fully_read(const std::string& event_id);
  // The cleartext of an event that could not be decrypted before.
  ItemBatch decrypted(const std::string& event_id, nlohmann::json cleartext_event);
  // A replied-to event fetched from the server (or the reason it could not be).
  ItemBatch reply_loaded(const std::string& event_id, std::optional<nlohmann::json> event, std::string error = {});
  ItemBatch set_room(RoomFacts room);

  // Replied-to events that are neither loaded nor asked for; they count as asked for from now on.
  std::vector<std::string> take_replies_to_fetch();
  // Events still encrypted, as received.
  std::vector<nlohmann::json> undecrypted_events() const;
  // The newest event from the server that the focus shows, with its position for comparing receipts.
  std::optional<std::string> latest_event_id() const;
  // True when `later` is not older than `earlier` in this timeline (unknown ids compare false).
  bool is_at_or_after(const std::string& later, const std::string& earlier) const;
  bool has_event(const std::string& event_id) const { return by_event_id_.count(event_id) != 0; }
  // The signed-in user's reaction with `key` to the message with that event id or transaction id
  // (either may be empty): its event id once the server has it, its transaction id while it is a
  // local echo.
  struct OwnReaction {
    std::optional<std::string> event_id, transaction_id;
  };
  std::optional<OwnReaction> own_reaction(const std::string& target_event_id, const std::string& target_transaction_id,
                                          const std::string& key) const;
  // The event as the timeline holds it (decrypted when it could be); none when it is not here.
  std::optional<nlohmann::json> event_json(const std::string& event_id) const {
    const Entry* e = find(event_id);
    return e ? std::optional(e->event) : std::nullopt;
  }
  bool reached_start() const { return reached_start_; }
  // The list laid out again from every event, with each item and receipt worked out afresh: what
  // items() must equal after every input (day dividers carry no id here). For checks in tests.
  std::vector<ItemPtr> items_from_scratch();
  std::size_t event_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::int64_t seq = 0;
    std::string unique_id;
    nlohmann::json event;
    std::string type, sender;
    Timestamp ts = 0;
    std::optional<std::string> event_id, transaction_id;
    std::optional<SendState> echo;  // set while a local echo
    bool is_state = false;
    Relation rel;
    bool redacted = false;
    std::int64_t bundle_seq = 0;  // the live position when this event arrived (thread summaries)
    std::int64_t day = 0;         // the local calendar day of ts
    std::vector<ReadReceipt> receipts;
    std::optional<TimelineItemContent> base;  // parsed content without aggregations
    ItemPtr item;                              // built item; empty when it must be rebuilt
  };

  Entry& insert_entry(std::int64_t seq, nlohmann::json event, std::optional<std::string> unique_id = {});
  void index_relations(Entry& e);
  void unindex_relations(Entry& e);
  void on_arrival(Entry& e);
  std::optional<std::string> redaction_target(const Entry& redaction) const;
  bool redaction_allowed(const Entry& redaction, const Entry& target) const;
  void apply_redactions_to(Entry& target);
  // Undoes a redaction that was withdrawn (a local one that failed) and redraws the target.
  void restore_target(const std::string& event_id_or_transaction_id);
  nlohmann::json echo_event(const std::string& event_type, nlohmann::json content, Timestamp ts) const;
  // The entry's item must be built again (and its place checked) at the end of this input.
  void touch(Entry& e);
  void invalidate(Entry& e);
  void invalidate(const std::string& event_id);
  bool visible(const Entry& e) const;
  bool is_relation_only(const Entry& e) const;
  ItemPtr build(Entry& e, const std::vector<ReadReceipt>& receipts);
  // Where each user's receipt is shown: the newest visible event at or before the one read.
  std::map<std::int64_t, std::vector<ReadReceipt>> receipt_places();
  TimelineItemContent aggregated_content(Entry& e);
  EmbeddedState embedded(const std::string& event_id);
  std::int64_t day_of(Timestamp ts) const;
  void place_receipts();
  // Brings the list up to date with what this input touched and returns the changes made.
  ItemBatch rebuild();

  // The list is kept together with what each of its items stands for, in list order: the timeline
  // start, then per shown event its read marker (when the marker sits before it), its day divider
  // (when its day differs from the event before) and its item.
  enum class SlotKind : std::uint8_t { start, marker, divider, event };
  struct Slot {
    std::int64_t seq;
    SlotKind kind;
    auto operator<=>(const Slot&) const = default;
  };
  std::size_t slot_index(std::int64_t seq, SlotKind kind) const;
  bool has_slot(std::int64_t seq, SlotKind kind) const;
  // Seq of the shown event before (after) list position `index`, skipping virtual items.
  std::optional<std::int64_t> event_slot_before(std::size_t index) const;
  std::optional<std::int64_t> event_slot_from(std::size_t index) const;
  void insert_slot(ItemBatch& out, Slot slot, ItemPtr item);
  void remove_slot(ItemBatch& out, std::size_t index);
  void place_dividers(ItemBatch& out, const std::vector<std::int64_t>& moved);
  ItemPtr make_divider(std::int64_t day, Timestamp ts);
  std::string next_id() { return settings_.id_prefix + std::to_string(next_id_++); }
  Entry* find(const std::string& event_id) const;
  bool is_thread_root(const std::string& event_id) const;

  ReducerSettings settings_;
  RoomFacts room_;
  std::uint64_t next_id_ = 0;
  std::int64_t next_live_ = 0;
  std::int64_t next_old_ = -1;
  std::int64_t next_echo_ = std::int64_t{1} << 50;
  std::map<std::int64_t, std::unique_ptr<Entry>> entries_;
  std::unordered_map<std::string, Entry*> by_event_id_;
  std::unordered_map<std::string, Entry*> by_txn_;

  // Relations by the event they point at (kept even while the target is not loaded).
  std::unordered_map<std::string, std::set<Entry*>> edits_, reactions_, redactions_, thread_replies_, poll_responses_,
      poll_ends_, beacons_, reply_dependents_;

  std::unordered_map<std::string, nlohmann::json> loaded_replies_;
  std::unordered_map<std::string, std::string> failed_replies_;
  std::set<std::string> replies_asked_;

  std::map<std::string, ReceiptInput> receipts_;
  std::optional<std::string> fully_read_;
  bool reached_start_ = false;

  std::string read_marker_id_, start_id_;
  ItemPtr read_marker_item_, start_item_;
  std::vector<ItemPtr> items_;
  std::vector<Slot> slots_;  // what each item of items_ stands for
  std::set<std::int64_t> dirty_;  // entries touched, added or removed by the current input
  std::optional<std::int64_t> marker_before_;  // the event the read marker is shown before
  // A divider keeps its day's id, unless that id is shown elsewhere already (times out of order).
  std::map<std::int64_t, std::string> day_ids_;
  std::unordered_map<std::string, std::int64_t> dividers_shown_;  // id -> day
  std::string removed_id_;  // the item the last change of the batch being made removed

  // Read receipts as placed on events: seq -> receipts shown there.
  std::map<std::int64_t, std::vector<ReadReceipt>> placed_receipts_;
  bool receipts_changed_ = false;
  std::int64_t latest_receipt_seq_ = std::numeric_limits<std::int64_t>::min();
  std::set<std::string> receipt_targets_missing_;
};

}  // namespace matrix::timeline
