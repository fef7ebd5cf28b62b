#pragma once
// The rooms as the room list sees them, kept in memory: loaded once from the state store, then
// updated by sync's apply step with the same records it writes, so nothing that reads the list
// touches the store again. Also the few global account data values the list needs.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/store/state_store.hpp"

namespace matrix::sync {

// Why a room's row in a room list may look different after a sync response.
enum class RoomChange : std::uint32_t {
  recency = 1u << 0,
  latest_event = 1u << 1,
  name = 1u << 2,
  avatar = 1u << 3,
  membership = 1u << 4,
  counts = 1u << 5,
  tags = 1u << 6,
  encryption = 1u << 7,
  call = 1u << 8,
  topic = 1u << 9,
  spaces = 1u << 10,
};

class RoomChanges {
 public:
  constexpr RoomChanges() = default;
  constexpr RoomChanges(RoomChange c) : bits_(static_cast<std::uint32_t>(c)) {}
  static constexpr RoomChanges all() { return RoomChanges((1u << 11) - 1); }

  constexpr bool has(RoomChange c) const { return bits_ & static_cast<std::uint32_t>(c); }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr RoomChanges& operator|=(RoomChanges o) {
    bits_ |= o.bits_;
    return *this;
  }
  friend constexpr RoomChanges operator|(RoomChanges a, RoomChanges b) { return a |= b; }
  constexpr bool operator==(const RoomChanges&) const = default;

 private:
  constexpr explicit RoomChanges(std::uint32_t bits) : bits_(bits) {}
  std::uint32_t bits_ = 0;
};

// What differs between two records of one room, as reasons.
RoomChanges room_changes_between(const store::RoomInfo& before, const store::RoomInfo& after);

// Global account data types the room list reads (direct chats, notification modes).
inline constexpr std::string_view direct_type = "m.direct";
inline constexpr std::string_view push_rules_type = "m.push_rules";

class RoomCache {
 public:
  // Every room record and the account data above, read once from the store. Blocking.
  static std::shared_ptr<RoomCache> load(const store::StateStore& state);
  // An empty cache (a new account).
  static std::shared_ptr<RoomCache> empty() { return std::make_shared<RoomCache>(); }

  std::optional<store::RoomInfo> room(std::string_view room_id) const;
  // The cached record itself, shared rather than copied: an update replaces it, never changes it.
  std::shared_ptr<const store::RoomInfo> shared_room(std::string_view room_id) const;
  std::vector<store::RoomInfo> rooms() const;
  std::size_t size() const;
  // Calls `f` with the record of every room under the cache's lock (keep it short).
  template <typename F>
  void for_each(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, room] : rooms_) f(*room);
  }
  // The same with the shared records.
  template <typename F>
  void for_each_shared(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, room] : rooms_) f(room);
  }

  std::optional<nlohmann::json> account_data(std::string_view type) const;
  // Counts updates, so a view computed from the cache knows when it is out of date.
  std::uint64_t version() const;

  // Replaces the records (and account data) given; called by the apply step after its write.
  void update(const std::vector<store::RoomInfo>& rooms, const std::map<std::string, nlohmann::json>& account_data = {});
  void update(std::vector<store::RoomInfo>&& rooms, const std::map<std::string, nlohmann::json>& account_data = {});
  void remove(std::string_view room_id);

 private:
  mutable std::mutex mutex_;
  // Shared with the room lists, which hold the records they were handed until they change.
  std::map<std::string, std::shared_ptr<const store::RoomInfo>, std::less<>> rooms_;
  std::map<std::string, nlohmann::json, std::less<>> account_data_;
  std::uint64_t version_ = 0;
};

}  // namespace matrix::sync
