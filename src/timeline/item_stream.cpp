/*
 * Keeps the page's list of one view current: a mirror starts as the subscription's snapshot,
 * batches are applied to it, and the whole list goes out as one event. The writer joins the
 * payload from record texts it caches by item id. That cache lives as long as the writer, so the
 * stream keeps one writer for its whole run, while a single emission starts with an empty one.
 */
#include "src/timeline/item_stream.hpp"

#include <nlohmann/json.hpp>

#include "matrix/core/list_change.hpp"
#include "shell/shell.hpp"
#include "src/model/timeline_item.hpp"

namespace velto {

namespace tl = matrix::timeline;
using nlohmann::json;

namespace {

// With the replace handler, invalid UTF-8 in a message becomes a replacement character; the
// default handler would throw and lose the whole payload.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A live-location share's record says whether it is still live now, so it is written afresh.
bool record_depends_on_clock(const tl::TimelineItem& item) {
  const auto* ev = std::get_if<tl::EventTimelineItem>(&item.kind);
  if (!ev) return false;
  const auto* msg = std::get_if<tl::MsgLikeContent>(&ev->content);
  return msg && std::holds_alternative<tl::LiveLocation>(msg->kind);
}

std::optional<std::string> record_text(const std::string& own_user_id, const tl::TimelineItem& item) {
  auto record = build_timeline_item(own_user_id, item);
  if (!record) return std::nullopt;
  return json_text(timeline_item_json(*record));
}

}  // namespace

TimelinePayloadWriter::TimelinePayloadWriter(std::string view_id, std::string own_user_id)
    : view_id_json_(json_text(json(std::move(view_id)))), own_user_id_(std::move(own_user_id)) {}

std::string TimelinePayloadWriter::payload(const std::vector<tl::ItemPtr>& items) {
  // Counting starts at 1, so a new slot's 0 never passes for the current payload.
  const std::uint64_t now = ++generation_;
  std::string out = "{\"items\":[";
  bool first = true;
  for (const auto& item : items) {
    const std::optional<std::string>* text = nullptr;
    std::optional<std::string> fresh;
    if (record_depends_on_clock(*item)) {
      fresh = record_text(own_user_id_, *item);
      text = &fresh;
    } else {
      auto& slot = cache_[item->unique_id];
      // Comparing pointers is enough because the slot shares ownership of its snapshot: the
      // address cannot be reused while the slot holds it. A new slot holds null and so is always
      // filled.
      if (slot.item != item) {
        slot.item = item;
        slot.text = record_text(own_user_id_, *item);
      }
      slot.seen = now;
      text = &slot.text;
    }
    // An item without a record adds neither text nor comma, and "first" stays set until something
    // is really written.
    if (!*text) continue;
    if (!first) out += ',';
    out += **text;
    first = false;
  }
  out += "],\"viewId\":";
  out += view_id_json_;
  out += '}';
  // Items that left the list are forgotten.
  std::erase_if(cache_, [now](const auto& entry) { return entry.second.seen != now; });
  return out;
}

void emit_timeline_items(shell::AppHandle* app, const std::string& view_id, const std::vector<tl::ItemPtr>& items,
                         const std::string& own_user_id) {
  if (!app) return;
  TimelinePayloadWriter writer(view_id, own_user_id);
  app->emit_text("timeline", writer.payload(items));
}

boost::asio::awaitable<void> stream_view_items(shell::AppHandle* app, std::string view_id, std::string own_user_id,
                                           tl::ItemSubscription subscription) {
  TimelinePayloadWriter writer(view_id, std::move(own_user_id));
  std::vector<tl::ItemPtr> mirror = std::move(subscription.snapshot);
  auto emit = [&] {
    if (app) app->emit_text("timeline", writer.payload(mirror));
  };
  emit();
  bool ended = false;
  // Applies what the subscription gave; true when it was a batch (or the whole list after a lag).
  auto take = [&](const runtime::Received<tl::BatchPtr>& received) {
    if (received.status == runtime::StreamStatus::closed) {
      ended = true;
      return false;
    }
    if (received.status == runtime::StreamStatus::lagged || !received.value || !*received.value) return false;
    matrix::list::apply_changes(mirror, **received.value);
    return true;
  };
  while (!ended) {
    bool changed = take(co_await subscription.batches.next());
    // Takes whatever is already waiting without suspending, so three queued batches give one
    // event. take() must stand before the "||": the other way round, a batch after the first
    // change would be skipped and the mirror would drift.
    while (!ended)
      if (auto more = subscription.batches.try_next()) changed = take(*more) || changed;
      else break;
    // Also reached when the subscription closed during the draining, so the last changes still go
    // out.
    if (changed) emit();
  }
}

}  // namespace velto
