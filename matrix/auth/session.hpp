#pragma once
// A signed-in session (who, on which device, with which tokens) and the broadcast of its
// changes: subscribers learn when the library renewed the tokens (so the app can save them
// again) and when the server stopped accepting them.
#include "matrix/core/ids.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace matrix::auth {

// The tokens are secrets: never log or show them.
struct Session {
  UserId user_id;
  DeviceId device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

enum class SessionChange {
  tokens_refreshed,  // the access (and maybe refresh) token was renewed; read the new ones from the client
  unknown_token,     // the server refused the access token and it could not be renewed
};

struct ReceivedChange {
  enum class Status {
    change,  // `change` holds the next change
    closed,  // the client is gone; nothing more will come
    lagged,  // changes were dropped because this receiver fell behind; the next call goes on
  };
  Status status = Status::closed;
  SessionChange change = SessionChange::tokens_refreshed;
};

class SessionChanges;

// One subscription. Holds up to SessionChanges::kCapacity changes that were not yet received.
class SessionChangeReceiver {
 public:
  struct State;
  explicit SessionChangeReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SessionChangeReceiver(SessionChangeReceiver&&) noexcept = default;
  SessionChangeReceiver& operator=(SessionChangeReceiver&&) noexcept = default;
  ~SessionChangeReceiver();

  // Waits for the next change. Cancellable.
  boost::asio::awaitable<ReceivedChange> next();

 private:
  std::shared_ptr<State> state_;
};

// The sending side, owned by the client. Closing (or destroying) it ends every subscription.
class SessionChanges {
 public:
  static constexpr std::size_t kCapacity = 16;

  explicit SessionChanges(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~SessionChanges();
  SessionChanges(const SessionChanges&) = delete;
  SessionChanges& operator=(const SessionChanges&) = delete;

  SessionChangeReceiver subscribe();
  void publish(SessionChange change);
  void close();

 private:
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<SessionChangeReceiver::State>> subscribers_;
};

}  // namespace matrix::auth
