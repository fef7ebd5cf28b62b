/*
 * Applies each step of a room's send queue to a deque of requests and collects the store writes
 * and echo changes that follow from it. A request enters through enqueue or restore and is handed
 * out as a copy by take_next; in_flight_ then names it until sent or failed reports the result,
 * with uploaded possibly in between. Requests refer to one another by transaction id in
 * depends_on, which sent clears and removal follows. The model has no lock, so callers must
 * serialise their calls and apply the effects in the order returned.
 */
#include "matrix/send/queue_model.hpp"

#include <algorithm>

#include "matrix/core/error.hpp"
#include "matrix/core/json.hpp"

namespace matrix::send {

using nlohmann::json;

namespace {

// These strings go into stored records and from_record matches them exactly, so changing one makes
// records already stored unreadable.
const char* kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::event: return "event";
    case RequestKind::redaction: return "redaction";
    case RequestKind::upload: return "upload";
  }
  return "event";
}

// The echo's event: a redaction carries its target in the content (the reducer reads it there or
// at the top level, as the room version says).
std::pair<std::string, json> echo_event(const Request& r) {
  // A redaction that waits for its target can have an empty `redacts` here; once fill_target has
  // set it, echo_content sends the event again.
  if (r.kind == RequestKind::redaction) {
    json content = json::object();
    content["redacts"] = r.redacts;
    if (r.reason) content["reason"] = *r.reason;
    return {"m.room.redaction", std::move(content)};
  }
  return {r.event_type, r.content};
}

timeline::SendState state_of(const Request& r) {
  if (r.status == RequestStatus::failed) return timeline::SendingFailed{r.error, r.recoverable};
  return timeline::NotSentYet{};
}

EchoChange echo_queued(const Request& r) {
  auto [type, content] = echo_event(r);
  return {EchoChange::Op::queued, r.transaction_id, std::move(type), std::move(content), r.created_ms, state_of(r)};
}

EchoChange echo_state(const std::string& txn, timeline::SendState state) {
  EchoChange c;
  c.op = EchoChange::Op::state;
  c.transaction_id = txn;
  c.state = std::move(state);
  return c;
}

EchoChange echo_removed(const std::string& txn) {
  EchoChange c;
  c.op = EchoChange::Op::removed;
  c.transaction_id = txn;
  return c;
}

EchoChange echo_content(const Request& r) {
  auto [type, content] = echo_event(r);
  EchoChange c;
  c.op = EchoChange::Op::content;
  c.transaction_id = r.transaction_id;
  c.event_type = std::move(type);
  c.content = std::move(content);
  c.ts = r.created_ms;
  return c;
}

StoreWrite write(StoreWrite::Op op, const Request& r) {
  return {op, r.transaction_id, op == StoreWrite::Op::remove ? json() : to_record(r)};
}

// Points a dependent request at the event its target became.
void fill_target(Request& r, const std::string& event_id) {
  if (r.kind == RequestKind::redaction) {
    r.redacts = event_id;
  } else if (r.content.is_object()) {
    // operator[] inserts a null when there is no relation, which the next line turns into an
    // object. Keys already there, such as rel_type, are kept.
    auto& rel = r.content["m.relates_to"];
    if (!rel.is_object()) rel = json::object();
    rel["event_id"] = event_id;
  }
  // Clearing this is what lets take_next hand the request out.
  r.depends_on.reset();
}

}  // namespace

// The transaction id is left out: the store keeps it beside the record, and from_record takes it
// as an argument of its own. The status is reduced to the `failed` flag, and an absent optional is
// written as null.
json to_record(const Request& r) {
  json out{{"kind", kind_name(r.kind)},
           {"event_type", r.event_type},
           {"content", r.content},
           {"redacts", r.redacts},
           {"upload", r.upload},
           {"created_ms", r.created_ms},
           {"failed", r.status == RequestStatus::failed},
           {"error", r.error},
           {"recoverable", r.recoverable}};
  out["reason"] = r.reason ? json(*r.reason) : json();
  out["depends_on"] = r.depends_on ? json(*r.depends_on) : json();
  return out;
}

// Missing fields take defaults: waiting, recoverable, created_ms 0. Without a known kind there is
// no telling how to send the request, so that is an error.
Request from_record(const std::string& transaction_id, const json& record) {
  if (!record.is_object()) throw Error(Error::Kind::protocol, "a queued request is not a JSON object");
  Request r;
  r.transaction_id = transaction_id;
  const std::string kind = core::get_string(record, "kind").value_or("");
  if (kind == "event") r.kind = RequestKind::event;
  else if (kind == "redaction") r.kind = RequestKind::redaction;
  else if (kind == "upload") r.kind = RequestKind::upload;
  else throw Error(Error::Kind::protocol, "a queued request has an unknown kind");
  r.event_type = core::get_string(record, "event_type").value_or("");
  r.content = record.value("content", json::object());
  r.redacts = core::get_string(record, "redacts").value_or("");
  r.reason = core::get_string(record, "reason");
  r.upload = record.value("upload", json());
  r.depends_on = core::get_string(record, "depends_on");
  if (auto ts = core::get_int(record, "created_ms"); ts && *ts > 0) r.created_ms = static_cast<timeline::Timestamp>(*ts);
  r.status = core::get_bool(record, "failed").value_or(false) ? RequestStatus::failed : RequestStatus::waiting;
  r.error = core::get_string(record, "error").value_or("");
  r.recoverable = core::get_bool(record, "recoverable").value_or(true);
  return r;
}

bool keeps_failed_echo(const Request& r) {
  if (r.kind == RequestKind::redaction) return false;
  if (r.event_type == "m.reaction") return false;
  // An edit is told by its relation type, so a message with another kind of relation still keeps
  // its failed echo. Content that is not an object has no relation to look at.
  const auto rel = r.content.is_object() ? r.content.find("m.relates_to") : r.content.end();
  if (r.content.is_object() && rel != r.content.end() && rel->is_object() &&
      core::get_string(*rel, "rel_type").value_or("") == "m.replace")
    return false;
  return true;
}

Request* QueueModel::find_mutable(const std::string& txn) {
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.transaction_id == txn; });
  return it == requests_.end() ? nullptr : &*it;
}

const Request* QueueModel::find(const std::string& txn) const {
  return const_cast<QueueModel*>(this)->find_mutable(txn);
}

Effects QueueModel::restore(std::vector<Request> requests) {
  Effects fx;
  for (auto& r : requests) {
    // A transaction already in the model is skipped, so restoring twice neither doubles a request
    // nor overwrites its newer state.
    if (find(r.transaction_id)) continue;
    if (r.status == RequestStatus::failed && r.recoverable) {
      r.status = RequestStatus::waiting;
      r.error.clear();
      fx.store.push_back(write(StoreWrite::Op::update, r));
    }
    fx.echoes.push_back(echo_queued(r));
    requests_.push_back(std::move(r));
  }
  return fx;
}

// All checks come before the first change, so an empty result means the model is as it was. The
// target must already be queued, so dependencies point backwards and cannot form a cycle here.
std::optional<Effects> QueueModel::enqueue(Request request) {
  if (find(request.transaction_id)) return std::nullopt;
  if (request.depends_on) {
    // A target that failed for good never gets an event id to point at.
    const Request* target = find(*request.depends_on);
    if (!target || (target->status == RequestStatus::failed && !target->recoverable)) return std::nullopt;
  }
  Effects fx;
  fx.store.push_back(write(StoreWrite::Op::push, request));
  fx.echoes.push_back(echo_queued(request));
  requests_.push_back(std::move(request));
  return fx;
}

// With a failed for good, r depending on b, and b waiting, this returns b; r becomes ready once
// sent("b") has cleared its depends_on. The caller gets a copy, which later changes to the model
// do not reach.
std::optional<Request> QueueModel::take_next() {
  if (!enabled_ || in_flight_) return std::nullopt;
  for (const auto& r : requests_) {
    if (r.status != RequestStatus::waiting) continue;
    // Dependents come after their target; one whose target is still out waits with the rest.
    if (r.depends_on) continue;
    in_flight_ = r.transaction_id;
    return r;
  }
  return std::nullopt;
}

// in_flight_ stays set, because the same transaction goes on to send its event.
Effects QueueModel::uploaded(const std::string& txn, json content) {
  Effects fx;
  Request* r = find_mutable(txn);
  if (!r) return fx;
  r->kind = RequestKind::event;
  r->content = std::move(content);
  r->upload = json();
  fx.store.push_back(write(StoreWrite::Op::update, *r));
  fx.echoes.push_back(echo_content(*r));
  return fx;
}

Effects QueueModel::sent(const std::string& txn, const std::string& event_id) {
  Effects fx;
  if (in_flight_ == txn) in_flight_.reset();
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.transaction_id == txn; });
  if (it == requests_.end()) return fx;
  requests_.erase(it);
  fx.store.push_back({StoreWrite::Op::remove, txn, json()});
  fx.echoes.push_back(echo_state(txn, timeline::Sent{event_id}));
  // Dependents keep their place in the queue. For a with a reaction r, the store gets remove a,
  // update r, and the echoes are Sent for a, then new content for r.
  for (auto& d : requests_) {
    if (d.depends_on != txn) continue;
    fill_target(d, event_id);
    fx.store.push_back(write(StoreWrite::Op::update, d));
    fx.echoes.push_back(echo_content(d));
  }
  return fx;
}

void QueueModel::remove_with_dependents(const std::string& txn, Effects& fx) {
  std::vector<std::string> gone{txn};
  // The list grows while it is walked, so indirect dependents are found too: with r depending on a
  // and x on r, it becomes a, r, x. The ids are gathered before anything is erased, since erasing
  // would break the loop over requests_.
  for (std::size_t i = 0; i < gone.size(); ++i)
    for (const auto& r : requests_)
      if (r.depends_on == gone[i]) gone.push_back(r.transaction_id);
  for (const auto& id : gone) {
    auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.transaction_id == id; });
    if (it == requests_.end()) continue;
    requests_.erase(it);
    fx.store.push_back({StoreWrite::Op::remove, id, json()});
    fx.echoes.push_back(echo_removed(id));
  }
}

Effects QueueModel::failed(const std::string& txn, std::string error, bool recoverable) {
  Effects fx;
  if (in_flight_ == txn) in_flight_.reset();
  Request* r = find_mutable(txn);
  if (!r) return fx;
  // No store write here: the stored record still says waiting, so a restart simply tries the
  // request again.
  if (recoverable) {
    enabled_ = false;
    r->status = RequestStatus::failed;
    r->error = std::move(error);
    r->recoverable = true;
    fx.echoes.push_back(echo_state(txn, timeline::SendingFailed{r->error, true}));
    return fx;
  }
  if (!keeps_failed_echo(*r)) {
    remove_with_dependents(txn, fx);
    return fx;
  }
  r->status = RequestStatus::failed;
  r->error = std::move(error);
  r->recoverable = false;
  fx.store.push_back(write(StoreWrite::Op::update, *r));
  fx.echoes.push_back(echo_state(txn, timeline::SendingFailed{r->error, false}));
  // What waited for this message's event id will never get one.
  std::vector<std::string> dependents;
  // The ids are copied first because remove_with_dependents erases from requests_, which would
  // invalidate this loop.
  for (const auto& d : requests_)
    if (d.depends_on == txn) dependents.push_back(d.transaction_id);
  for (const auto& id : dependents) remove_with_dependents(id, fx);
  return fx;
}

Effects QueueModel::abort(const std::string& txn, AbortOutcome& outcome) {
  Effects fx;
  if (!find(txn)) {
    outcome = AbortOutcome::unknown;
    return fx;
  }
  // Were it erased here, sent() would find no request, and a redaction queued to follow it would
  // never get its event id.
  if (in_flight_ == txn) {
    outcome = AbortOutcome::in_flight;
    return fx;
  }
  outcome = AbortOutcome::removed;
  remove_with_dependents(txn, fx);
  return fx;
}

// A redaction has no content to replace. The effects are appended to `fx`, so one object can
// gather several edits.
bool QueueModel::edit(const std::string& txn, json content, Effects& fx) {
  Request* r = find_mutable(txn);
  if (!r || in_flight_ == txn || r->kind == RequestKind::redaction) return false;
  // An upload keeps its files: its content, the text its event carries with them, changes.
  r->content = std::move(content);
  // A recoverable failure keeps its status instead, and goes out with the new content once
  // enable() has run.
  if (r->status == RequestStatus::failed && !r->recoverable) {
    // A message the server refused may fit once changed: it goes out again.
    r->status = RequestStatus::waiting;
    r->error.clear();
    fx.echoes.push_back(echo_state(txn, timeline::NotSentYet{}));
  }
  fx.store.push_back(write(StoreWrite::Op::update, *r));
  fx.echoes.push_back(echo_content(*r));
  return true;
}

// There are no store writes to return, because failed() does not store a recoverable failure.
Effects QueueModel::enable() {
  Effects fx;
  enabled_ = true;
  for (auto& r : requests_) {
    if (r.status != RequestStatus::failed || !r.recoverable) continue;
    r.status = RequestStatus::waiting;
    r.error.clear();
    fx.echoes.push_back(echo_state(r.transaction_id, timeline::NotSentYet{}));
  }
  return fx;
}

// A dependent whose target is still queued counts as well, so true does not promise that take_next
// has something to give.
bool QueueModel::has_waiting() const {
  return std::any_of(requests_.begin(), requests_.end(), [](const Request& r) {
    return r.status == RequestStatus::waiting || (r.status == RequestStatus::failed && r.recoverable);
  });
}

std::vector<Echo> QueueModel::echoes() const {
  std::vector<Echo> out;
  for (const auto& r : requests_) {
    auto [type, content] = echo_event(r);
    out.push_back({r.transaction_id, std::move(type), std::move(content), r.created_ms, state_of(r)});
  }
  return out;
}

}  // namespace matrix::send
