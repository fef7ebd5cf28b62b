/*
 * Compares two records of a room to give the reasons its row may differ, and keeps the records
 * behind one mutex as shared pointers to const. Loading goes through the same update path as later
 * changes. An update swaps in whole records, so a reader still holding an older pointer keeps a
 * consistent one. The version rises under the same lock as the maps change.
 */
#include "matrix/sync/room_cache.hpp"

namespace matrix::sync {

// Reasons add up: a new latest_event together with a notification_count going from 0 to 2 gives
// latest_event | counts, bits 2 + 32 = 34. Records equal in all compared fields give an empty set.
RoomChanges room_changes_between(const store::RoomInfo& a, const store::RoomInfo& b) {
  RoomChanges c;
  if (a.recency != b.recency || a.bump_stamp != b.bump_stamp) c |= RoomChange::recency;
  if (a.latest_event != b.latest_event) c |= RoomChange::latest_event;
  // The display name follows from the name, the alias and the members.
  if (a.name != b.name || a.canonical_alias != b.canonical_alias || a.heroes != b.heroes ||
      a.joined_count != b.joined_count || a.invited_count != b.invited_count)
    c |= RoomChange::name;
  if (a.avatar != b.avatar) c |= RoomChange::avatar;
  // The successor decides, with the membership, whether an upgraded room stays listed.
  if (a.membership != b.membership || a.successor != b.successor || a.room_type != b.room_type)
    c |= RoomChange::membership;
  if (a.notification_count != b.notification_count || a.highlight_count != b.highlight_count ||
      a.unread_messages != b.unread_messages)
    c |= RoomChange::counts;
  if (a.tags != b.tags || a.marked_unread != b.marked_unread || a.direct != b.direct || a.is_dm != b.is_dm)
    c |= RoomChange::tags;
  if (a.encrypted != b.encrypted) c |= RoomChange::encryption;
  if (a.call_members != b.call_members) c |= RoomChange::call;
  if (a.topic != b.topic) c |= RoomChange::topic;
  if (a.parents != b.parents || a.children != b.children) c |= RoomChange::spaces;
  return c;
}

std::shared_ptr<RoomCache> RoomCache::load(const store::StateStore& state) {
  auto cache = std::make_shared<RoomCache>();
  std::map<std::string, nlohmann::json> data;
  // A type the store doesn't have gets no entry, so account_data() later answers nullopt for it.
  for (std::string_view type : {direct_type, push_rules_type})
    if (auto content = state.account_data("", type)) data.emplace(type, std::move(*content));
  cache->update(state.rooms(), data);  // moved in, not copied
  return cache;
}

std::optional<store::RoomInfo> RoomCache::room(std::string_view room_id) const {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return std::nullopt;
  // The copy is complete before the lock is released, so no update can replace the record midway.
  return *it->second;
}

std::shared_ptr<const store::RoomInfo> RoomCache::shared_room(std::string_view room_id) const {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : it->second;
}

std::vector<store::RoomInfo> RoomCache::rooms() const {
  std::lock_guard lock(mutex_);
  std::vector<store::RoomInfo> out;
  out.reserve(rooms_.size());
  // The order is that of the map's keys, the room ids, not recency.
  for (const auto& [id, room] : rooms_) out.push_back(*room);
  return out;
}

std::size_t RoomCache::size() const {
  std::lock_guard lock(mutex_);
  return rooms_.size();
}

std::optional<nlohmann::json> RoomCache::account_data(std::string_view type) const {
  std::lock_guard lock(mutex_);
  auto it = account_data_.find(type);
  if (it == account_data_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t RoomCache::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void RoomCache::update(const std::vector<store::RoomInfo>& rooms, const std::map<std::string, nlohmann::json>& data) {
  // The temporary copy selects the rvalue overload; passing `rooms` itself would call this
  // function again without end.
  update(std::vector<store::RoomInfo>(rooms), data);
}

void RoomCache::update(std::vector<store::RoomInfo>&& rooms, const std::map<std::string, nlohmann::json>& data) {
  // The shared records are made before the lock is taken, so readers wait only for the swap.
  std::vector<std::shared_ptr<const store::RoomInfo>> shared;
  shared.reserve(rooms.size());
  for (store::RoomInfo& r : rooms) shared.push_back(std::make_shared<const store::RoomInfo>(std::move(r)));
  std::lock_guard lock(mutex_);
  ++version_;
  // Merges: rooms not in the batch stay, and of two records with one id the later wins.
  for (const auto& r : shared) rooms_.insert_or_assign(r->room_id, r);
  for (const auto& [type, content] : data) account_data_.insert_or_assign(type, content);
}

void RoomCache::remove(std::string_view room_id) {
  std::lock_guard lock(mutex_);
  // Rises even when the room is unknown, so a view may recompute without a difference.
  ++version_;
  if (auto it = rooms_.find(room_id); it != rooms_.end()) rooms_.erase(it);
}

}  // namespace matrix::sync
