#include "matrix/push/delivery_ledger.hpp"

#include "matrix/core/json.hpp"

namespace matrix::push {

using nlohmann::json;

void DeliveryLedger::start_room(const std::string& room_id, std::optional<std::string> newest_event) {
  marks_.try_emplace(room_id, std::move(newest_event));
}

bool DeliveryLedger::seen(const json& event) const {
  const std::string* id = core::string_at(event, "event_id");
  return id && recent_.contains(*id);
}

void DeliveryLedger::note(const std::string& room_id, const json& event) {
  const std::string* id = core::string_at(event, "event_id");
  if (!id) return;
  marks_[room_id] = *id;
  if (!recent_.insert(*id).second) return;
  recent_order_.push_back(*id);
  if (recent_order_.size() > remembered_events) {
    recent_.erase(recent_order_.front());
    recent_order_.pop_front();
  }
}

std::vector<json> DeliveryLedger::take_new(const std::string& room_id, const std::vector<json>& events) {
  if (events.empty()) return {};
  marks_.try_emplace(room_id);
  std::vector<json> out;
  for (const json& e : events) {
    if (seen(e)) continue;
    note(room_id, e);
    out.push_back(e);
  }
  return out;
}

std::vector<json> DeliveryLedger::owed(const std::string& room_id, const std::vector<store::TimelineEntry>& newest) {
  auto mark = marks_.find(room_id);
  if (mark == marks_.end()) return {};
  std::size_t from = 0;
  if (mark->second)
    for (std::size_t i = newest.size(); i-- > 0;) {
      const std::string* id = newest[i].event ? core::string_at(*newest[i].event, "event_id") : nullptr;
      if (id && *id == *mark->second) {
        from = i + 1;
        break;
      }
    }
  std::vector<json> events;
  for (std::size_t i = from; i < newest.size(); ++i)
    if (newest[i].event) events.push_back(*newest[i].event);
  return take_new(room_id, events);
}

}  // namespace matrix::push
