#pragma once
// Typing notices: the user's own (sent only when they change what others see) and the typing users
// of each room, as sync reports them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

namespace matrix {
class Client;
}

namespace matrix::timeline {

// When the user last told each room they are typing. Client-wide; never stored.
class TypingRecord {
 public:
  using Clock = std::chrono::steady_clock;
  // A "typing" notice lasts this long at the server; one is renewed after `renew_after`.
  static constexpr std::chrono::milliseconds notice_timeout{4000};
  static constexpr std::chrono::milliseconds renew_after{3000};

  // Whether a notice of `typing` needs a request now.
  bool needs_request(const std::string& room_id, bool typing, Clock::time_point now) const;
  void sent(const std::string& room_id, bool typing, Clock::time_point now);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Clock::time_point> last_typing_;
};

// Tells the room the user is typing or has stopped, when that needs a request. Throws
// matrix::Error (state) when the user has not joined the room, or the request's failure.
boost::asio::awaitable<void> send_typing_notice(std::shared_ptr<Client> client, std::string room_id, bool typing);

using TypingList = std::shared_ptr<const std::vector<std::string>>;

// The typing users of the client's rooms, without the user's own id, one stream per room.
class TypingUsers : public std::enable_shared_from_this<TypingUsers> {
 public:
  // Lists a subscriber may leave unread before it is told it lagged.
  static constexpr std::size_t stream_capacity = 16;

  // The client's instance, kept in its extensions; follows the client's sync service.
  static std::shared_ptr<TypingUsers> for_client(const std::shared_ptr<Client>& client);
  ~TypingUsers();

  // Every list the server reports for the room from now on.
  runtime::Subscriber<TypingList> subscribe(const std::string& room_id);
  // The room's typing users now.
  std::vector<std::string> current(const std::string& room_id) const;

 private:
  explicit TypingUsers(std::weak_ptr<Client> client, std::string own_user_id)
      : client_(std::move(client)), own_user_id_(std::move(own_user_id)) {}
  void publish(const std::string& room_id);

  std::weak_ptr<Client> client_;
  std::string own_user_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<runtime::Broadcast<TypingList>>> streams_;
  runtime::TaskHandle follow_task_;
};

}  // namespace matrix::timeline
