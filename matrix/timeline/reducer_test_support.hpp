/*
 * Builds raw events as JSON and drives a TimelineReducer with them. A test makes events with
 * text(), reaction(), redaction() and the like, hands them to live() or older(), and reads the
 * result through shape(), body(), msg() or reactions(). Direct calls on the reducer that return a
 * batch must go through check(), or the mirror falls behind and a later check fails. The
 * describe() overloads turn items into text so that two separately built lists can be compared by
 * what they show.
 */
#pragma once
// Small event builders and a reducer wrapper for the aggregation tests. The wrapper keeps a mirror
// of the item list that only ever changes by applying the emitted batches, and checks after every
// input that it equals items(), so every test also checks the change stream.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "matrix/timeline/reducer.hpp"

namespace matrix::timeline::testing {

using nlohmann::json;

inline constexpr const char* kRoom = "!room:example.org";
inline constexpr const char* kMe = "@me:example.org";
inline constexpr const char* kAlice = "@alice:example.org";
inline constexpr const char* kBob = "@bob:example.org";
inline constexpr const char* kCarol = "@carol:example.org";
inline constexpr const char* kMod = "@mod:example.org";
// This is 22:13:20 UTC, so offsets below 6,400,000 ms stay on the same UTC day; anything larger
// brings in a second day divider.
inline constexpr Timestamp kT0 = 1'700'000'000'000;  // all fixture events fall on one day

// Has no unsigned or state_key part; tests and builders that need one add it to the returned
// object.
inline json event(std::string id, std::string type, std::string sender, json content, Timestamp ts) {
  return {{"event_id", std::move(id)}, {"type", std::move(type)}, {"sender", std::move(sender)},
          {"content", std::move(content)}, {"origin_server_ts", ts}, {"room_id", kRoom}};
}
inline json text(std::string id, std::string sender, std::string body, Timestamp ts = kT0) {
  return event(std::move(id), "m.room.message", std::move(sender), {{"msgtype", "m.text"}, {"body", std::move(body)}}, ts);
}
// A plain reply has only m.in_reply_to and no rel_type, which is what sets it apart from a
// threaded message.
inline json reply(std::string id, std::string sender, std::string body, std::string to, Timestamp ts = kT0) {
  auto e = text(std::move(id), std::move(sender), std::move(body), ts);
  e["content"]["m.relates_to"] = {{"m.in_reply_to", {{"event_id", std::move(to)}}}};
  return e;
}
inline json threaded(std::string id, std::string sender, std::string body, std::string root, Timestamp ts = kT0) {
  auto e = text(std::move(id), std::move(sender), std::move(body), ts);
  // The root is named twice, as the thread and as a fallback reply target. is_falling_back marks
  // the second as no real reply, so the reducer should not show one. root is used twice here,
  // hence copied and not moved.
  e["content"]["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", root}, {"is_falling_back", true},
                                  {"m.in_reply_to", {{"event_id", root}}}};
  return e;
}
inline json edit(std::string id, std::string sender, std::string target, std::string body, Timestamp ts = kT0) {
  json content = {{"msgtype", "m.text"},
                  {"body", "* " + body},
                  {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", std::move(target)}}}};
  return event(std::move(id), "m.room.message", std::move(sender), std::move(content), ts);
}
inline json reaction(std::string id, std::string sender, std::string target, std::string key, Timestamp ts = kT0) {
  return event(std::move(id), "m.reaction", std::move(sender),
               {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", std::move(target)}, {"key", std::move(key)}}}},
               ts);
}
// A redaction naming its target both ways, or only at the top level, or only in the content.
enum class RedactsIn { both, top_level, content };
// Naming the target both ways by default keeps the redaction valid under either rule, so only
// tests about room versions need to pass where.
inline json redaction(std::string id, std::string sender, std::string target, RedactsIn where = RedactsIn::both,
                      Timestamp ts = kT0) {
  auto e = event(std::move(id), "m.room.redaction", std::move(sender), json::object(), ts);
  // Each condition leaves out one place only, so both passes the two of them.
  if (where != RedactsIn::content) e["redacts"] = target;
  if (where != RedactsIn::top_level) e["content"]["redacts"] = target;
  return e;
}
inline json state(std::string id, std::string type, std::string sender, std::string key, json content,
                  Timestamp ts = kT0) {
  auto e = event(std::move(id), std::move(type), std::move(sender), std::move(content), ts);
  // The presence of state_key makes this a state event, even when the key is empty as for
  // m.room.create.
  e["state_key"] = std::move(key);
  return e;
}

inline RoomFacts facts(std::string version = "10") {
  RoomFacts f;
  f.room_id = kRoom;
  f.room_version = std::move(version);
  // Gives kMod the power to redact others' events and end their polls. The other users are not
  // listed and stay at the default level.
  f.levels.users[kMod] = 50;
  f.profiles[kAlice] = Profile{"Alice", false, std::nullopt};
  return f;
}

inline ReducerSettings settings(FocusKind focus = FocusKind::live) {
  ReducerSettings s;
  s.id_prefix = "v:";
  s.own_user_id = kMe;
  s.focus = focus;
  // Whole days since the epoch: kT0 gives 19675. Tests replace this function to try another time
  // zone.
  s.local_day = [](Timestamp ts) { return static_cast<std::int64_t>(ts / 86'400'000); };  // UTC days
  return s;
}

// What an item shows, as text: enough to tell a stale or misplaced item from the right one.
inline std::string describe(const TimelineItemContent& content);
// This overload and the one for content call each other, since a quoted event has content that may
// itself hold a quote; hence the declaration above.
inline std::string describe(const EmbeddedState& state) {
  if (const auto* ev = std::get_if<EmbeddedEvent>(&state))
    return "{" + ev->event_id + " " + ev->sender + " " + (ev->content ? describe(*ev->content) : "-") + "}";
  if (const auto* failed = std::get_if<LoadFailed>(&state)) return "{failed " + failed->error + "}";
  // The remaining states carry no text, so the variant index is enough to tell them apart.
  return "{" + std::to_string(state.index()) + "}";
}
inline std::string describe(const TimelineItemContent& content) {
  const auto* msg = std::get_if<MsgLikeContent>(&content);
  // Content that is not message-like is compared only by its kind; a difference inside it would
  // not show.
  if (!msg) return "content#" + std::to_string(content.index());
  std::string out = "kind#" + std::to_string(msg->kind.index());
  if (const auto* m = std::get_if<Message>(&msg->kind)) {
    if (const auto* t = std::get_if<TextMessage>(&m->msgtype)) out += " '" + t->body + "'";
    if (m->edited) out += " edited";
  }
  if (const auto* poll = std::get_if<Poll>(&msg->kind)) {
    for (const auto& [answer, voters] : poll->votes) {
      out += " " + answer + ":";
      for (const auto& v : voters) out += v + ",";
    }
    if (poll->end_time) out += " ended@" + std::to_string(*poll->end_time);
  }
  if (const auto* live = std::get_if<LiveLocation>(&msg->kind); live && live->latest)
    out += " at@" + std::to_string(live->latest->ts);
  // Keeps groups and senders in the reducer's order, so a wrong order counts as a difference, for
  // example [👍 @alice:example.org @bob:example.org].
  for (const auto& g : msg->reactions) {
    out += " [" + g.key;
    for (const auto& s : g.senders) out += " " + s.user_id;
    out += "]";
  }
  if (msg->in_reply_to) out += " reply:" + msg->in_reply_to->event_id + describe(msg->in_reply_to->event);
  if (msg->thread_summary)
    out += " thread:" + std::to_string(msg->thread_summary->num_replies) + describe(msg->thread_summary->latest_event);
  return out;
}
// Day dividers are told apart by their time only when `divider_ids` is false.
inline std::string describe(const TimelineItem& item, bool divider_ids = true) {
  // A virtual item has no sender or content, so its id and kind, plus the time for a divider, are
  // all that is compared.
  if (const auto* v = std::get_if<VirtualItem>(&item.kind)) {
    if (const auto* d = std::get_if<DayDivider>(v))
      return (divider_ids ? item.unique_id : std::string()) + " day@" + std::to_string(d->ts);
    return item.unique_id + (std::holds_alternative<ReadMarker>(*v) ? " marker" : " start");
  }
  const auto& ev = std::get<EventTimelineItem>(item.kind);
  std::string out = item.unique_id + " " + ev.sender + " @" + std::to_string(ev.timestamp) + " " + describe(ev.content);
  if (const auto* echo = std::get_if<LocalEcho>(&ev.origin)) {
    // The send state is included by index, so an echo that did not move on to its next state is
    // noticed.
    out += " echo " + echo->transaction_id + " state#" + std::to_string(echo->send_state.index());
    if (const auto* sent = std::get_if<Sent>(&echo->send_state)) out += " " + sent->event_id;
  } else {
    const auto& remote = std::get<RemoteEvent>(ev.origin);
    out += " " + remote.event_id + (remote.is_own ? " own" : "") + (remote.is_highlighted ? " highlight" : "");
    for (const auto& r : remote.read_receipts) out += " read:" + r.user_id;
  }
  return out;
}

// Owns a reducer and the mirror of its list. The mirror is changed in check() alone, so a change
// the reducer makes without reporting it in a batch shows up as a mismatch.
struct Harness {
  explicit Harness(ReducerSettings s = settings(), RoomFacts f = facts()) : reducer(std::move(s), std::move(f)) {}

  // Applies the batch to the mirror and checks the mirror against the reducer's list.
  void check(const ItemBatch& batch) {
    list::apply_changes(mirror, batch);
    // Sizes first, because the loop below indexes both lists. A failed ASSERT leaves only check(),
    // not the calling test, which carries on.
    ASSERT_EQ(mirror.size(), reducer.items().size());
    // Compares the ItemPtrs themselves; the comparison with the fresh list further down goes by
    // described content instead.
    for (std::size_t i = 0; i < mirror.size(); ++i) ASSERT_EQ(mirror[i], reducer.items()[i]) << "index " << i;
    // The list kept up to date input by input equals the one laid out afresh from every event,
    // and no id is shown twice.
    auto fresh = reducer.items_from_scratch();
    ASSERT_EQ(fresh.size(), mirror.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < mirror.size(); ++i) {
      // Divider ids are left out because the fresh layout need not give them the same ids. All
      // other ids must match.
      ASSERT_EQ(describe(*mirror[i], false), describe(*fresh[i], false)) << "index " << i;
      // insert() reports false in second when the id is already in the set.
      ASSERT_TRUE(ids.insert(mirror[i]->unique_id).second) << "id shown twice: " << mirror[i]->unique_id;
    }
  }
  // Events are given oldest first, as they would arrive from sync.
  void live(std::vector<json> events) { check(reducer.add_live(events)); }
  // The page runs from newest to oldest, the reverse of live(). start says that nothing lies
  // before this page, which adds the start row.
  void older(std::vector<json> newest_first, bool start = false) { check(reducer.add_older(newest_first, start)); }

  // Null when the event has no row, which is normal for hidden ones such as reactions. A local
  // echo without an event id never matches.
  const EventTimelineItem* event_item(const std::string& event_id) const {
    for (const auto& item : reducer.items())
      if (const auto* e = std::get_if<EventTimelineItem>(&item->kind))
        if (matrix::timeline::event_id(*e) == event_id) return e;
    return nullptr;
  }
  const MsgLikeContent& msg(const std::string& event_id) const {
    const auto* e = event_item(event_id);
    // Throwing gives a clear message for a missing row, where following the null pointer would
    // crash the whole run.
    if (!e) throw std::runtime_error("no item for " + event_id);
    return std::get<MsgLikeContent>(static_cast<const TimelineItemContent::variant&>(e->content));
  }
  std::string body(const std::string& event_id) const {
    const auto& kind = msg(event_id).kind;
    if (std::holds_alternative<Redacted>(kind)) return "<redacted>";
    if (std::holds_alternative<UnableToDecrypt>(kind)) return "<utd>";
    // Works for text messages only; for another kind or message type std::get throws.
    return std::get<TextMessage>(std::get<Message>(kind).msgtype).body;
  }
  // "key:sender,sender;key:sender" in group order.
  std::string reactions(const std::string& event_id) const {
    std::string out;
    for (const auto& g : msg(event_id).reactions) {
      if (!out.empty()) out += ";";
      out += g.key + ":";
      // The conditional puts a comma before each sender except the first.
      for (std::size_t i = 0; i < g.senders.size(); ++i) out += (i ? "," : "") + g.senders[i].user_id;
    }
    return out;
  }
  // The kinds of the items in order: "start", "day", "marker", or the event id / "echo".
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const auto& item : reducer.items()) {
      if (const auto* v = std::get_if<VirtualItem>(&item->kind)) {
        out.push_back(std::holds_alternative<DayDivider>(*v) ? "day"
                      : std::holds_alternative<ReadMarker>(*v) ? "marker"
                                                                : "start");
      } else {
        // A local echo that has no event id yet is listed as echo, so several of them look alike
        // here.
        out.push_back(matrix::timeline::event_id(std::get<EventTimelineItem>(item->kind)).value_or("echo"));
      }
    }
    return out;
  }

  TimelineReducer reducer;
  // Starts empty like a new reducer, so the very first batch has to build the list from nothing.
  std::vector<ItemPtr> mirror;
};

}  // namespace matrix::timeline::testing
