#pragma once
// The send queue of one room, as a pure model: which request goes out next, and what each step
// (queued, uploaded, sent, failed, aborted, edited, switched on) changes. Every step answers with
// its effects: the writes that keep the persisted queue equal to the model, and the changes of the
// local echoes that the room's timelines show. The room's sending task carries the requests out and
// applies the effects; nothing here does I/O.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "matrix/timeline/item.hpp"

namespace matrix::send {

enum class RequestKind {
  event,      // an event to send as it is
  redaction,  // the redaction of `redacts`
  upload,     // a file to upload first (by the upload hook), then the event that carries it
};

enum class RequestStatus {
  waiting,  // to be sent
  failed,   // failed; a recoverable failure waits for the queue to be switched on again
};

struct Request {
  std::string transaction_id;
  RequestKind kind = RequestKind::event;
  std::string event_type;        // event and upload: the type of the event sent
  nlohmann::json content;        // event: its content; upload: the content shown while uploading
  std::string redacts;           // redaction: the event redacted
  std::optional<std::string> reason;
  nlohmann::json upload;         // upload: what the upload hook needs, in its own form
  // An earlier request whose event this one points at (a reaction, an edit or a redaction of a
  // message still being sent); its event id is filled in when that request is sent.
  std::optional<std::string> depends_on;
  timeline::Timestamp created_ms = 0;
  RequestStatus status = RequestStatus::waiting;
  std::string error;
  bool recoverable = true;

  friend bool operator==(const Request&, const Request&) = default;
};

// The record kept in the send-queue store, and back. from_record throws matrix::Error (protocol)
// for a record it cannot read.
nlohmann::json to_record(const Request& request);
Request from_record(const std::string& transaction_id, const nlohmann::json& record);

// One write to the persisted queue.
struct StoreWrite {
  enum class Op { push, update, remove } op = Op::push;
  std::string transaction_id;
  nlohmann::json record;  // push and update
  friend bool operator==(const StoreWrite&, const StoreWrite&) = default;
};

// One change of a local echo.
struct EchoChange {
  enum class Op { queued, content, state, removed } op = Op::queued;
  std::string transaction_id;
  std::string event_type;   // queued and content
  nlohmann::json content;   // queued and content
  timeline::Timestamp ts = 0;
  timeline::SendState state;  // state
};

struct Effects {
  std::vector<StoreWrite> store;
  std::vector<EchoChange> echoes;
  bool empty() const { return store.empty() && echoes.empty(); }
};

// The local echo a request shows (what a timeline gets when it attaches to the queue).
struct Echo {
  std::string transaction_id;
  std::string event_type;
  nlohmann::json content;
  timeline::Timestamp ts = 0;
  timeline::SendState state;
};

class QueueModel {
 public:
  // Requests read back from the store after a restart, oldest first. A recoverable failure is
  // tried again; a request that failed for good stays failed. Their echoes are shown again.
  Effects restore(std::vector<Request> requests);

  // Appends a request (its transaction id must be new) and shows its echo. A request that depends
  // on a transaction the queue no longer holds, or one that failed for good, gets no place:
  // returns none.
  std::optional<Effects> enqueue(Request request);

  // The next request to carry out, marked in flight; none while the queue is off, a request is in
  // flight, or nothing is ready. Requests that failed for good are passed over.
  std::optional<Request> take_next();

  // The in-flight upload is done: `content` is the event to send now (kept, so that a restart
  // does not upload again).
  Effects uploaded(const std::string& transaction_id, nlohmann::json content);
  // The server accepted the request as `event_id`: it leaves the queue, its echo is sent, and the
  // requests that depend on it get the event id.
  Effects sent(const std::string& transaction_id, const std::string& event_id);
  // The request failed. A recoverable failure switches the queue off and keeps the request first
  // in line; an unrecoverable one marks it failed for good (or drops it when it only changes
  // another message: an edit, a reaction or a redaction) and drops what depends on it. Either
  // way the queue moves on past it once switched on.
  Effects failed(const std::string& transaction_id, std::string error, bool recoverable);

  enum class AbortOutcome {
    removed,    // withdrawn before it went out
    in_flight,  // going out right now: the caller redacts it once it is sent
    unknown,    // not in the queue
  };
  // Withdraws a request that has not gone out, and what depends on it.
  Effects abort(const std::string& transaction_id, AbortOutcome& outcome);

  // Replaces the content of a message that has not gone out (so only the new content is sent;
  // for a file still to be uploaded, the content shown with it, which its event takes its caption
  // from); false when it is in flight or not queued.
  bool edit(const std::string& transaction_id, nlohmann::json content, Effects& effects);

  // Switches the queue on; requests that failed recoverably wait to be sent again.
  Effects enable();
  bool enabled() const { return enabled_; }
  // Something waits to be sent (whether or not the queue is on).
  bool has_waiting() const;
  std::optional<std::string> in_flight() const { return in_flight_; }
  const std::deque<Request>& requests() const { return requests_; }
  const Request* find(const std::string& transaction_id) const;

  // The echoes of every request, in queue order.
  std::vector<Echo> echoes() const;

 private:
  Request* find_mutable(const std::string& transaction_id);
  void remove_with_dependents(const std::string& transaction_id, Effects& effects);

  std::deque<Request> requests_;
  std::optional<std::string> in_flight_;
  bool enabled_ = true;
};

// Whether a failed request keeps a failed echo (a message of its own) or is dropped (it only
// changes another message: a reaction, an edit or a redaction).
bool keeps_failed_echo(const Request& request);

}  // namespace matrix::send
