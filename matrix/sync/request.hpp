#pragma once
// The body of a sliding-sync request: one list over all rooms with the state the room list and
// room views read, and the to-device, e2ee, account-data, receipts and typing extensions.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace matrix::sync {

inline constexpr const char* sync_path = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";
inline constexpr const char* all_rooms_list = "all_rooms";

struct RequestSettings {
  std::string conn_id = "room-list";
  // Rooms asked for first. The server's answer time grows with every room in the window, so the
  // first answer brings the top of the list alone, and the rest of the first screen follows it.
  std::uint32_t first_window = 10;
  std::uint32_t window_growth = 100;  // the most rooms one request adds to the window
  std::uint32_t timeline_limit = 10;  // events per room and response
};

// How many rooms of the list the requests cover. It starts small, because the server answers a
// small window at once, and grows after each answer until it covers the list's count: each step
// at most doubles the window (so the first screen is complete after the second answer) and adds
// at most the growth step, so no single request asks for so much that it could run out of time.
// Then it stays on the whole list (and grows again when the count does).
class RoomWindow {
 public:
  explicit RoomWindow(std::uint32_t first = 10) : first_(first ? first : 1), size_(first_) {}

  // Rooms 0 … size()-1 are asked for.
  std::uint32_t size() const { return size_; }
  // True while the window does not yet cover every room the server counted (unknown: false).
  bool growing() const { return count_ && size_ < *count_; }
  // After an answer that gave the list's count: the next window.
  void follow(std::uint64_t count, std::uint32_t growth);
  // Starts over with the first screen (the server forgot the connection).
  void restart() {
    size_ = first_;
    count_.reset();
  }
  // Starts with at least `size` rooms (a restored start that already knows them).
  void at_least(std::uint32_t size) { size_ = std::max(size_, size); }

 private:
  std::uint32_t first_;
  std::uint32_t size_;
  std::optional<std::uint64_t> count_;
};

// `to_device_since` is the stored to-device position, when there is one.
nlohmann::json build_sync_request(const RequestSettings& settings, std::uint32_t window,
                                  const std::optional<std::string>& to_device_since);

}  // namespace matrix::sync
