#pragma once
// A view's item stream: the task that keeps the page's copy of one view's list current (the whole
// list as "timeline" at once, then again after every batch of changes), and the payload of that
// event. Items are immutable snapshots, so the record text of each one is written once per
// snapshot and reused while the item stays unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "matrix/timeline/timeline.hpp"
#include <boost/asio/awaitable.hpp>

namespace shell {
class AppHandle;
}

namespace velto {

// Writes the "timeline" payloads of one view: {"items": [records...], "viewId": ...} as JSON text
// with sorted keys, the same text the generic JSON writer gives.
class TimelinePayloadWriter {
 public:
  TimelinePayloadWriter(std::string view_id, std::string own_user_id);

  std::string payload(const std::vector<matrix::timeline::ItemPtr>& items);

  // Items whose record text is kept (for tests and benchmarks).
  std::size_t cached() const { return cache_.size(); }

 private:
  struct Cached {
    matrix::timeline::ItemPtr item;   // the snapshot the text was written from
    std::optional<std::string> text;  // none: the item has no record
    std::uint64_t seen = 0;           // the last payload that used it
  };
  std::string view_id_json_;
  std::string own_user_id_;
  std::unordered_map<std::string, Cached> cache_;  // by item id
  std::uint64_t generation_ = 0;
};

// Converts the items to their records and emits one "timeline" event; a failed emission is dropped.
void emit_timeline_items(shell::AppHandle* app, const std::string& view_id,
                         const std::vector<matrix::timeline::ItemPtr>& items, const std::string& own_user_id);

// Sends the subscription's snapshot at once, then the whole list after each batch; the batches that
// piled up while an event was being written go out together as one event. Ends silently with the
// subscription.
boost::asio::awaitable<void> stream_view_items(shell::AppHandle* app, std::string view_id, std::string own_user_id,
                                           matrix::timeline::ItemSubscription subscription);

}  // namespace velto
