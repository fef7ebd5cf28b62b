/*
 * Runs one sending task per room and keeps the model, the stored queue and the timelines' echoes
 * in step. queue() stores a request, adds it to the model and wakes the task, whose loop hands the
 * next request to carry(), which sends it and reports the result through step(). io_ is held
 * across a room's store writes so that they land in the model's order; mutex_ guards the model and
 * is not held across a co_await. SendQueues keeps a client's rooms, refills them from the store
 * and switches stopped ones on after a sync.
 */
#include "matrix/send/send_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <map>

#include "matrix/client.hpp"
#include "matrix/core/error.hpp"
#include "matrix/room/send.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "matrix/timeline/timeline.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::send {

namespace net = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "matrix::send";
// Reported for a transaction the queue does not hold, and for a dependency on one that failed for
// good.
const char* const kInvalidEchoState = "invalid local echo state";

timeline::Timestamp now_ms() {
  return static_cast<timeline::Timestamp>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
}

// A null client, as from an expired weak pointer, ends in the same exception as a missing store,
// so callers need not test the result.
std::shared_ptr<store::SendQueueStore> queue_store(const std::shared_ptr<Client>& client) {
  auto stores = client ? client->extension<store::AccountStores>() : nullptr;
  if (!stores || !stores->send_queue) throw Error(Error::Kind::state, "the client has no send-queue store");
  return stores->send_queue;
}

// Cancelling an Asio operation surfaces as operation_aborted. carry() has to tell that from a
// failure, because it says nothing about what the server thinks of the request.
bool is_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == net::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The parameters are taken by value because they must live in the coroutine's frame while the
// request is out. Without a reason the body is an empty object.
net::awaitable<std::string> put_redaction(std::shared_ptr<Client> client, std::string room_id, std::string event_id,
                                          std::optional<std::string> reason, std::string txn_id) {
  core::ApiRequest request;
  request.method = core::Method::put;
  request.path = {"_matrix", "client", "v3", "rooms", room_id, "redact", event_id, txn_id};
  json body = json::object();
  if (reason) body["reason"] = *reason;
  request.body = std::move(body);
  request.repeat = core::Repeat::always;  // the transaction id makes a repeat harmless
  const json answer = co_await client->request(std::move(request));
  co_return answer.value("event_id", "");
}

}  // namespace

// --- failures ------------------------------------------------------------------------------------

FailureVerdict classify_failure(std::exception_ptr error) {
  // An exception that is not an Error falls through to the last return and counts as
  // unrecoverable, so an unexpected failure does not keep the room retrying.
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    switch (e.kind()) {
      case Error::Kind::network:
      case Error::Kind::timeout:
        return {true, std::nullopt};
      // The server answered in a form we do not understand: the transaction id makes asking
      // again harmless.
      case Error::Kind::protocol:
        return {true, std::nullopt};
      case Error::Kind::server:
        // 429 and 503 are tried again, after the server's own wait if it gave one; 403 is final.
        if (e.status() == 429 || e.status() >= 500) return {true, e.retry_after()};
        return {false, std::nullopt};
      case Error::Kind::invalid:
      case Error::Kind::state:
      case Error::Kind::storage:  // a local store failure: sending again would not help
        return {false, std::nullopt};
    }
  } catch (...) {
  }
  return {false, std::nullopt};
}

// The wait doubles from one second: failures 1, 2, 3 give 1 s, 2 s, 4 s, the ninth 256 s, and from
// the tenth on 300 s. The loop stops once the ceiling is passed, so a long run of failures cannot
// overflow. A wait named by the server replaces all this, within its own ceiling; a negative one
// is ignored.
std::chrono::milliseconds backoff_delay(int failures, std::optional<std::chrono::milliseconds> retry_after) {
  constexpr std::chrono::milliseconds base{1'000}, ceiling{300'000};
  if (retry_after && retry_after->count() >= 0) return std::min(*retry_after, retry_after_ceiling);
  auto delay = base;
  for (int i = 1; i < failures && delay < ceiling; ++i) delay *= 2;
  return std::min(delay, ceiling);
}

// --- one room ------------------------------------------------------------------------------------

RoomSendQueue::RoomSendQueue(std::weak_ptr<Client> client, std::weak_ptr<SendQueues> owner, std::string room_id)
    : client_(std::move(client)), owner_(std::move(owner)), room_id_(std::move(room_id)) {}

// The task keeps only a weak reference while idle, so the queue can go away while it sleeps;
// aborting ends that sleep.
RoomSendQueue::~RoomSendQueue() { task_.abort(); }

Request RoomSendQueue::make_request() const {
  Request r;
  r.transaction_id = room::make_transaction_id();
  r.created_ms = now_ms();
  return r;
}

// The caller holds mutex_, which protects timelines_ and keeps echoes from two steps from mixing.
// Expired timelines are dropped on the way.
void RoomSendQueue::publish_locked(const std::vector<EchoChange>& echoes) {
  if (echoes.empty()) return;
  std::vector<std::shared_ptr<timeline::Timeline>> live;
  for (auto it = timelines_.begin(); it != timelines_.end();) {
    if (auto t = it->lock()) {
      live.push_back(std::move(t));
      ++it;
    } else {
      it = timelines_.erase(it);
    }
  }
  for (const auto& t : live)
    for (const auto& e : echoes) {
      switch (e.op) {
        case EchoChange::Op::queued:
          t->echo_queued({e.transaction_id, e.event_type, e.content, e.ts});
          // The queued call carries no state, so a request restored as failed needs this second
          // call to show its failure.
          if (!std::holds_alternative<timeline::NotSentYet>(e.state)) t->echo_changed(e.transaction_id, e.state);
          break;
        case EchoChange::Op::content:
          t->echo_edited(e.transaction_id, e.event_type, e.content);
          break;
        case EchoChange::Op::state:
          t->echo_changed(e.transaction_id, e.state);
          break;
        case EchoChange::Op::removed:
          t->echo_removed(e.transaction_id);
          break;
      }
    }
}

net::awaitable<void> RoomSendQueue::write_store(const std::vector<StoreWrite>& writes) {
  if (writes.empty()) co_return;
  std::shared_ptr<store::SendQueueStore> store;
  try {
    store = queue_store(client_.lock());
  } catch (const std::exception&) {
    co_return;  // the session is gone; what is stored stays as it was
  }
  // The blocking call captures plain pointers only (see room/send.cpp).
  store::SendQueueStore* raw = store.get();
  // These pointers reach into this frame and the caller's list. They stay valid because the
  // blocking call is awaited here and step() keeps its effects until then.
  const std::vector<StoreWrite>* list = &writes;
  const std::string* room = &room_id_;
  try {
    co_await runtime::blocking([raw, list, room] {
      for (const auto& w : *list) {
        switch (w.op) {
          case StoreWrite::Op::push: raw->push(*room, w.transaction_id, w.record); break;
          case StoreWrite::Op::update: raw->update(w.transaction_id, w.record); break;
          case StoreWrite::Op::remove: raw->remove(w.transaction_id); break;
        }
      }
    });
  } catch (const std::exception& e) {
    // The queue in memory goes on; only a restart would miss this change.
    VLOG_WARN(kLog, "the send queue of {} could not be stored: {}", room_id_, e.what());
  }
}

// Every change to the model except take_next and enqueue goes through here. io_ is taken first and
// kept until the writes are done, so a later step cannot store its writes before an earlier one's.
// mutex_ covers only the change and its echoes, so readers do not wait for the store.
template <typename F>
net::awaitable<void> RoomSendQueue::step(F change) {
  auto guard = co_await io_.lock();
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    fx = change(model_);
    publish_locked(fx.echoes);
  }
  co_await write_store(fx.store);
}

// starting_ covers the time between this check and the storing of the handle, while task_ is not
// yet valid; without it two callers could each start a task and break the rule of one request at a
// time.
void RoomSendQueue::ensure_running() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || task_.valid() || starting_) return;
    starting_ = true;
  }
  // Spawned without the lock: a new task may start running on this very thread.
  // The task holds the queue only while it carries a request, so a queue nobody uses any more
  // (its client gone) ends with its task.
  auto handle = runtime::spawn([weak = weak_from_this(), wake = wake_]() -> net::awaitable<void> {
    for (;;) {
      bool carried = false;
      {
        auto self = weak.lock();
        if (!self) co_return;
        std::optional<Request> next;
        {
          std::lock_guard lock(self->mutex_);
          next = self->model_.take_next();
        }
        if (next) {
          carried = true;
          co_await self->carry(std::move(*next));
        }
      }
      // After a request the loop looks again at once. It sleeps when take_next gave nothing, and
      // it waits on its own copy of the wake pointer, so it does not need the queue to be alive.
      if (!carried) co_await wake->wait();
    }
  });
  std::lock_guard lock(mutex_);
  task_ = std::move(handle);
  starting_ = false;
  // stop() may have run between the two locked sections, when there was no handle yet for it to
  // abort.
  if (stopped_) task_.abort();
}

net::awaitable<std::string> RoomSendQueue::queue(Request request) {
  // Fetched before anything else, so a client without a store fails here with nothing queued.
  auto store = queue_store(client_.lock());
  const std::string txn = request.transaction_id;
  {
    // Held from the check to the model change, so that no step() of this room can come between the
    // stored record and the model.
    auto guard = co_await io_.lock();
    {
      std::lock_guard lock(mutex_);
      // Tested before the write so that a request with no usable target does not reach the store;
      // enqueue makes the same test again.
      if (request.depends_on) {
        const Request* target = model_.find(*request.depends_on);
        if (!target || (target->status == RequestStatus::failed && !target->recoverable))
          throw Error(Error::Kind::state, kInvalidEchoState);
      }
    }
    // Stored before it is shown or sent, so that a message the caller was told is queued survives
    // a crash; nothing is queued when the store fails.
    const json record = to_record(request);
    store::SendQueueStore* raw = store.get();
    const json* rec = &record;
    const std::string* room = &room_id_;
    const std::string* id = &txn;
    co_await runtime::blocking([raw, rec, room, id] { raw->push(*room, *id, *rec); });
    std::optional<Effects> fx;
    {
      std::lock_guard lock(mutex_);
      fx = model_.enqueue(std::move(request));
      if (fx) publish_locked(fx->echoes);
    }
    if (!fx) {
      // The target went out of the queue while the record was written.
      store::SendQueueStore* s = store.get();
      // The record is already stored and has to come out again, or the next start() would bring
      // back a request whose caller was told it failed.
      co_await runtime::blocking([s, id] { s->remove(*id); });
      throw Error(Error::Kind::state, kInvalidEchoState);
    }
  }
  // The first request of a room starts the task; for later ones this does nothing and the notify
  // below rouses it.
  ensure_running();
  wake_->notify();
  co_return txn;
}

net::awaitable<std::string> RoomSendQueue::send(std::string event_type, json content) {
  Request r = make_request();
  r.event_type = std::move(event_type);
  r.content = std::move(content);
  co_return co_await queue(std::move(r));
}

net::awaitable<std::string> RoomSendQueue::send_upload(std::string event_type, json content, json upload) {
  Request r = make_request();
  r.kind = RequestKind::upload;
  r.event_type = std::move(event_type);
  r.content = std::move(content);
  r.upload = std::move(upload);
  co_return co_await queue(std::move(r));
}

// `event_id` is used as it stands, with no dependency. A transaction still in the queue goes
// through abort() instead.
net::awaitable<std::string> RoomSendQueue::redact(std::string event_id, std::optional<std::string> reason) {
  Request r = make_request();
  r.kind = RequestKind::redaction;
  r.redacts = std::move(event_id);
  r.reason = std::move(reason);
  co_return co_await queue(std::move(r));
}

// `target` is a transaction id. The event id in the content's relation is filled in when that
// request is sent; until then this one is passed over.
net::awaitable<std::string> RoomSendQueue::send_after(std::string target, std::string event_type, json content) {
  Request r = make_request();
  r.event_type = std::move(event_type);
  r.content = std::move(content);
  r.depends_on = std::move(target);
  co_return co_await queue(std::move(r));
}

// `reason` matters only when the request is already going out, because a request withdrawn from
// the queue leaves no event to redact.
net::awaitable<void> RoomSendQueue::abort(std::string txn, std::optional<std::string> reason) {
  QueueModel::AbortOutcome outcome = QueueModel::AbortOutcome::unknown;
  co_await step([&](QueueModel& m) { return m.abort(txn, outcome); });
  if (outcome == QueueModel::AbortOutcome::unknown) throw Error(Error::Kind::state, kInvalidEchoState);
  if (outcome == QueueModel::AbortOutcome::in_flight) {
    // Too late to hold it back: it is taken back as soon as the server has it.
    Request r = make_request();
    r.kind = RequestKind::redaction;
    r.reason = std::move(reason);
    // The redaction has no event id yet; sent() fills it in from the server's answer and makes it
    // ready to send.
    r.depends_on = txn;
    co_await queue(std::move(r));
  }
}

net::awaitable<bool> RoomSendQueue::edit(std::string txn, json content) {
  bool done = false;
  co_await step([&](QueueModel& m) {
    Effects fx;
    done = m.edit(txn, std::move(content), fx);
    return fx;
  });
  // A refused message goes back to waiting when edited, and the task may be asleep because it had
  // found nothing to send.
  if (done) wake_->notify();
  co_return done;
}

// Returns before the queue is on: the step has to wait for io_, so it runs in a task of its own,
// which holds the queue until it is done.
void RoomSendQueue::enable() {
  runtime::spawn([self = shared_from_this()]() -> net::awaitable<void> {
    co_await self->step([](QueueModel& m) { return m.enable(); });
    self->ensure_running();
    // The sending task may be in either of two waits: resume_ cuts short the backoff in carry(),
    // wake_ ends the idle wait in the loop.
    self->resume_->notify();
    self->wake_->notify();
  }).detach();
}

bool RoomSendQueue::enabled() const {
  std::lock_guard lock(mutex_);
  return model_.enabled();
}

bool RoomSendQueue::holds(const std::string& txn) const {
  std::lock_guard lock(mutex_);
  return model_.find(txn) != nullptr;
}

// Gives a copy, since a pointer into the model is good only while mutex_ is held.
std::optional<Request> RoomSendQueue::request(const std::string& txn) const {
  std::lock_guard lock(mutex_);
  const Request* r = model_.find(txn);
  return r ? std::optional<Request>(*r) : std::nullopt;
}

std::vector<Echo> RoomSendQueue::echoes() const {
  std::lock_guard lock(mutex_);
  return model_.echoes();
}

// The replay and the registration share one lock. If it were released between them, a change
// published at that moment would miss this timeline, and its echo would stay out of date.
void RoomSendQueue::attach(std::weak_ptr<timeline::Timeline> timeline) {
  std::lock_guard lock(mutex_);
  auto t = timeline.lock();
  if (!t) return;
  for (const auto& e : model_.echoes()) {
    t->echo_queued({e.transaction_id, e.event_type, e.content, e.ts});
    if (!std::holds_alternative<timeline::NotSentYet>(e.state)) t->echo_changed(e.transaction_id, e.state);
  }
  timelines_.push_back(std::move(timeline));
}

net::awaitable<void> RoomSendQueue::restore(std::vector<Request> requests) {
  co_await step([&](QueueModel& m) { return m.restore(std::move(requests)); });
  ensure_running();
  wake_->notify();
}

// Nothing here turns stopped_ off again. A request queued afterwards is still stored and kept in
// the model, but no task starts for it, so it waits for a later start() to read it back.
void RoomSendQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  task_.abort();
}

// Returns once the queue can go on: after success, after a refusal, or after the backoff of a
// recoverable failure. The loop awaits it, so a request being retried holds back the ones behind
// it and the room's order is kept.
net::awaitable<void> RoomSendQueue::carry(Request request) {
  const std::string txn = request.transaction_id;
  std::optional<std::string> event_id;
  // co_await is not allowed inside a catch handler, so the exception is kept here and dealt with
  // after the block.
  std::exception_ptr error;
  try {
    auto client = client_.lock();
    if (!client) throw Error(Error::Kind::state, "the client is gone");
    if (request.kind == RequestKind::upload) {
      auto owner = owner_.lock();
      // The hook is looked up for each upload. Without one, the error is of kind state, which
      // classify_failure treats as final.
      UploadHook hook = owner ? owner->upload_hook() : UploadHook();
      if (!hook) throw Error(Error::Kind::state, "files cannot be sent by this client");
      json content = co_await hook(client, room_id_, request.upload, request.content);
      // Recorded before the event is sent, so if the sending fails, the next try starts from the
      // event and skips the upload.
      co_await step([&](QueueModel& m) { return m.uploaded(txn, content); });
      // The step changed the model's request; this one is the copy from take_next and has to
      // follow by hand to reach the sending branch below.
      request.kind = RequestKind::event;
      request.content = std::move(content);
    }
    if (request.kind == RequestKind::redaction) {
      event_id = co_await put_redaction(client, room_id_, request.redacts, request.reason, txn);
    } else {
      auto sent = co_await room::send_event(client, room_id_, request.event_type, request.content, txn);
      event_id = sent.event_id;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && is_aborted(error)) std::rethrow_exception(error);  // stopped: the request stays stored

  if (!error) {
    // A success ends the run of failures, so the next one starts again from the shortest wait.
    failures_ = 0;
    const std::string id = event_id.value_or("");
    co_await step([&](QueueModel& m) { return m.sent(txn, id); });
    co_return;
  }

  const FailureVerdict verdict = classify_failure(error);
  const std::string text = error_text(error);
  VLOG_WARN(kLog, "sending {} in {} failed ({}): {}", txn, room_id_, verdict.recoverable ? "will retry" : "refused",
            text);
  // For a recoverable failure this also switches the queue off, so it has to be switched on again
  // below or the room would stay silent.
  co_await step([&](QueueModel& m) { return m.failed(txn, text, verdict.recoverable); });
  if (!verdict.recoverable) co_return;

  // Switched off: on again after the backoff, or sooner when woken (a successful sync, enable()).
  ++failures_;
  net::steady_timer timer(co_await net::this_coro::executor, backoff_delay(failures_, verdict.retry_after));
  using namespace net::experimental::awaitable_operators;
  auto resume = resume_;
  // Whichever finishes first cancels the other, so an early resume leaves no timer running.
  co_await (timer.async_wait(net::use_awaitable) || resume->wait());
  // The request is still in its old place, so the loop takes it before later ones. If enable() has
  // already done this, the step finds nothing to change.
  co_await step([](QueueModel& m) { return m.enable(); });
}

// --- every room ----------------------------------------------------------------------------------

std::shared_ptr<SendQueues> SendQueues::of(const std::shared_ptr<Client>& client) {
  // One lock for all clients. Without it two callers could both find no extension and make
  // separate queues for the same client, each sending on its own.
  static std::mutex creating;
  std::lock_guard guard(creating);
  auto queues = client->extension<SendQueues>();
  if (!queues) {
    queues = std::shared_ptr<SendQueues>(new SendQueues(client));
    client->set_extension(queues);
  }
  return queues;
}

std::shared_ptr<RoomSendQueue> SendQueues::room(const std::string& room_id) {
  std::lock_guard lock(mutex_);
  auto& slot = rooms_[room_id];
  if (!slot) {
    slot = std::make_shared<RoomSendQueue>(client_, weak_from_this(), room_id);
    // The room's lock is taken inside this one, here and in the sync watch. Code holding a room's
    // mutex_ must therefore not call into SendQueues, or the two could deadlock.
    if (stopped_) slot->stop();
  }
  return slot;
}

std::shared_ptr<RoomSendQueue> SendQueues::find(const std::string& room_id) const {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : it->second;
}

net::awaitable<void> SendQueues::start() {
  auto client = client_.lock();
  if (!client) co_return;
  auto store = queue_store(client);
  store::SendQueueStore* raw = store.get();
  auto stored = co_await runtime::blocking([raw] { return raw->pending(); });
  // Requests keep the order the store returned them in, since restore() appends them in that
  // order.
  std::map<std::string, std::vector<Request>> by_room;
  std::vector<std::string> unreadable;
  for (auto& q : stored) {
    try {
      by_room[q.room_id].push_back(from_record(q.transaction_id, q.record));
    } catch (const std::exception& e) {
      VLOG_WARN(kLog, "a stored request of {} cannot be read and is dropped: {}", q.room_id, e.what());
      // Removed from the store below, so the same record is not met again at the next start. One
      // bad record does not stop the rest from loading.
      unreadable.push_back(q.transaction_id);
    }
  }
  if (!unreadable.empty()) {
    const std::vector<std::string>* ids = &unreadable;
    co_await runtime::blocking([raw, ids] {
      for (const auto& id : *ids) raw->remove(id);
    });
  }
  for (auto& [room_id, requests] : by_room) co_await room(room_id)->restore(std::move(requests));

  // A successful sync means the server is reachable again: stopped queues go on at once.
  if (auto sync = client->extension<sync::SyncService>()) {
    std::weak_ptr<SendQueues> weak = weak_from_this();
    // The watch holds a weak pointer, so it does not keep the queues alive; it ends when they are
    // gone or the stream closes.
    auto handle = runtime::spawn([weak, sub = sync->subscribe()]() mutable -> net::awaitable<void> {
      for (;;) {
        auto received = co_await sub.next();
        if (received.status == runtime::StreamStatus::closed) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        // Gathered under the lock and enabled after it, so other callers do not wait while the
        // tasks are spawned.
        std::vector<std::shared_ptr<RoomSendQueue>> stopped;
        {
          std::lock_guard lock(self->mutex_);
          for (auto& [id, q] : self->rooms_)
            if (!q->enabled()) stopped.push_back(q);
        }
        for (auto& q : stopped) q->enable();
      }
    });
    std::lock_guard lock(mutex_);
    // Calling start() again replaces the earlier watch instead of leaving two running.
    sync_watch_.abort();
    sync_watch_ = std::move(handle);
  }
}

void SendQueues::stop() {
  std::unordered_map<std::string, std::shared_ptr<RoomSendQueue>> rooms;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    sync_watch_.abort();
    // The flag and the copy share one lock, so a room is either in this copy and stopped below, or
    // made later by room(), which stops it at once.
    rooms = rooms_;
  }
  for (auto& [id, q] : rooms) q->stop();
}

// Takes effect from the next upload; one already under way keeps the copy it started with.
void SendQueues::set_upload_hook(UploadHook hook) {
  std::lock_guard lock(mutex_);
  upload_hook_ = std::move(hook);
}

UploadHook SendQueues::upload_hook() const {
  std::lock_guard lock(mutex_);
  return upload_hook_;
}

}  // namespace matrix::send
