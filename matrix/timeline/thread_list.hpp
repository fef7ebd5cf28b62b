#pragma once
// The threads of a room, page by page from the server's thread list, each root with its reply
// count and latest reply (decrypted when the keys are there).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matrix/timeline/item.hpp"

namespace matrix {
class Client;
}

namespace matrix::timeline {

// An event as the thread list shows it.
struct ThreadEvent {
  std::string event_id;
  std::string sender;
  // The sender's member profile when the room's state holds one.
  std::optional<Profile> sender_profile;
  Timestamp ts = 0;
  std::optional<TimelineItemContent> content;
};

struct ThreadListItem {
  ThreadEvent root;
  std::uint32_t num_replies = 0;
  std::optional<ThreadEvent> latest;
};

class ThreadList {
 public:
  static constexpr int page_size = 20;
  ThreadList(std::shared_ptr<Client> client, std::string room_id);

  // Loads the next page; false when there was none left. Throws the request's failure.
  boost::asio::awaitable<bool> load_next_page();
  std::vector<ThreadListItem> items() const;

 private:
  std::shared_ptr<Client> client_;
  std::string room_id_;
  std::optional<std::string> next_token_;
  bool done_ = false;
  mutable std::mutex mutex_;
  std::vector<ThreadListItem> items_;
};

}  // namespace matrix::timeline
