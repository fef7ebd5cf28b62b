#pragma once
// The send queues of a signed-in client: one per room, persisted in the account's send-queue
// store, each carried out by one task of its own. A request gets its transaction id and its place
// in the store before the call that queues it returns, keeps that id on every retry (so a repeat
// never makes a second event), and leaves the store only when the server has answered. After a
// restart, start() shows the waiting requests again and sends them.
//
// Failures: a network failure, a 5xx or a 429 switches the room's queue off; it comes back on by
// itself after a backoff (the server's wait for a 429), after the next successful sync, or through
// enable(). A refusal (another 4xx) marks that message failed and the queue goes on with the next.
//
// Local echoes: every timeline of the room that attaches (live and thread timelines do so when they
// are built) gets each request's echo at once and every change of it afterwards.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "matrix/send/queue_model.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/wake.hpp"

namespace matrix {
class Client;
namespace timeline {
class Timeline;
}
}  // namespace matrix

namespace matrix::send {

// What a failure means for the queue: whether sending again may succeed, and how long the server
// asked us to wait first.
struct FailureVerdict {
  bool recoverable = false;
  std::optional<std::chrono::milliseconds> retry_after;
};
FailureVerdict classify_failure(std::exception_ptr error);

// The wait before a queue switched off by `failures` recoverable failures in a row switches itself
// on again: the server's wait when it gave one, else doubling from 1 s up to 5 minutes.
std::chrono::milliseconds backoff_delay(int failures, std::optional<std::chrono::milliseconds> retry_after);

// The upload step of a file message, filled in by the media layer. It gets the request's upload
// description and the content shown while uploading, uploads (encrypting when the room is), and
// returns the content of the event that carries the file. Throws matrix::Error like any request.
using UploadHook = std::function<boost::asio::awaitable<nlohmann::json>(
    std::shared_ptr<Client> client, std::string room_id, nlohmann::json upload, nlohmann::json content)>;

class SendQueues;

class RoomSendQueue : public std::enable_shared_from_this<RoomSendQueue> {
 public:
  RoomSendQueue(std::weak_ptr<Client> client, std::weak_ptr<SendQueues> owner, std::string room_id);
  ~RoomSendQueue();

  const std::string& room_id() const { return room_id_; }

  // Each queues a request, shows its echo, and returns its transaction id once the request is
  // stored. Throws matrix::Error (state) when the client has no send-queue store or is gone, or
  // the store's error.
  boost::asio::awaitable<std::string> send(std::string event_type, nlohmann::json content);
  // A file message: `upload` (for the upload hook) first, then its event; `content` is shown
  // meanwhile.
  boost::asio::awaitable<std::string> send_upload(std::string event_type, nlohmann::json content,
                                                  nlohmann::json upload);
  boost::asio::awaitable<std::string> redact(std::string event_id, std::optional<std::string> reason);
  // An event related to the message that the queued request `target_transaction_id` sends
  // (a reaction or an edit of a message not sent yet): its "m.relates_to" gets that message's event
  // id once the server has it. Throws matrix::Error (state) "invalid local echo state" when the
  // target is no longer queued.
  boost::asio::awaitable<std::string> send_after(std::string target_transaction_id, std::string event_type,
                                                 nlohmann::json content);

  // Withdraws a request that has not gone out (with what depends on it). One going out right now
  // is redacted once sent. Throws matrix::Error (state) "invalid local echo state" when the
  // request is no longer queued.
  boost::asio::awaitable<void> abort(std::string transaction_id, std::optional<std::string> reason = {});
  // Replaces the content of a message not sent yet; false when it is going out or gone.
  boost::asio::awaitable<bool> edit(std::string transaction_id, nlohmann::json content);

  // Switches the queue on and wakes its task; requests that failed recoverably go out again.
  void enable();
  bool enabled() const;
  // Whether the queue holds the request (waiting, going out, or failed).
  bool holds(const std::string& transaction_id) const;
  // A copy of the request as it stands now, when the queue holds it.
  std::optional<Request> request(const std::string& transaction_id) const;
  std::vector<Echo> echoes() const;

  // A timeline that shows this room's echoes: it gets the current ones now and every change later.
  void attach(std::weak_ptr<timeline::Timeline> timeline);

  // Requests read back from the store (start of a session).
  boost::asio::awaitable<void> restore(std::vector<Request> requests);
  // Stops the sending task (sign-out). Requests stay stored.
  void stop();

 private:
  Request make_request() const;
  boost::asio::awaitable<std::string> queue(Request request);
  boost::asio::awaitable<void> carry(Request request);
  // Applies one model step: its echoes at once, its store writes in order.
  template <typename F>
  boost::asio::awaitable<void> step(F change);
  boost::asio::awaitable<void> write_store(const std::vector<StoreWrite>& writes);
  void publish_locked(const std::vector<EchoChange>& echoes);
  void ensure_running();

  std::weak_ptr<Client> client_;
  std::weak_ptr<SendQueues> owner_;
  std::string room_id_;

  mutable std::mutex mutex_;  // guards model_, timelines_, task_, stopped_, starting_; never held across a spawn
  QueueModel model_;
  std::vector<std::weak_ptr<timeline::Timeline>> timelines_;
  runtime::TaskHandle task_;
  bool stopped_ = false;
  bool starting_ = false;

  // Held across each model step and its store writes, so that the store sees them in model order.
  runtime::AsyncMutex io_;
  // New work for the task; and the end of a pause after a failure (enable()).
  std::shared_ptr<runtime::WakeNotifier> wake_ = std::make_shared<runtime::WakeNotifier>();
  std::shared_ptr<runtime::WakeNotifier> resume_ = std::make_shared<runtime::WakeNotifier>();
  int failures_ = 0;  // recoverable failures in a row (touched by the task only)
};

class SendQueues : public std::enable_shared_from_this<SendQueues> {
 public:
  // The client's queues, made on first use and kept with the client.
  static std::shared_ptr<SendQueues> of(const std::shared_ptr<Client>& client);

  // The room's queue, made on first use.
  std::shared_ptr<RoomSendQueue> room(const std::string& room_id);
  // The room's queue when it exists.
  std::shared_ptr<RoomSendQueue> find(const std::string& room_id) const;

  // Shows and sends what the store holds, and switches stopped queues back on after each
  // successful sync (when the client has a sync service). Call once per session.
  boost::asio::awaitable<void> start();
  // Stops every room's task and the sync watch (sign-out).
  void stop();

  void set_upload_hook(UploadHook hook);
  UploadHook upload_hook() const;

 private:
  explicit SendQueues(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  std::weak_ptr<Client> client_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<RoomSendQueue>> rooms_;
  UploadHook upload_hook_;
  runtime::TaskHandle sync_watch_;
  bool stopped_ = false;
};

}  // namespace matrix::send
