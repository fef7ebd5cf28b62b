/*
 * Turns room events, local echoes, receipts and room facts into an ordered list of display items,
 * and reports changes to that list as batches of steps. An input stores or alters entries, files
 * relations under the id they point at, and marks the affected entries dirty; rebuild then builds
 * those again and updates slots_ and items_, two vectors that run in parallel. A relation may
 * arrive before the event it names, since it is filed by id alone. The indexes hold plain pointers
 * to entries owned by entries_, so an entry must leave them before it is erased. Steps of a batch
 * use indexes as they stand after the steps before them, so they must be applied in order.
 */
#include "matrix/timeline/reducer.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "matrix/core/json.hpp"

namespace matrix::timeline {

using core::get_string;
using nlohmann::json;

namespace {

// A thread focus shows its root first, whenever it was loaded.
constexpr std::int64_t kThreadRootSeq = std::numeric_limits<std::int64_t>::min() / 2;

// The JSON library keeps a parsed non-negative number as unsigned, but one built from a signed C++
// value as signed, so both kinds are read. Missing, negative, fractional or non-numeric values
// give 0.
Timestamp timestamp_of(const json& event) {
  auto it = event.find("origin_server_ts");
  if (it != event.end() && it->is_number_unsigned()) return it->get<Timestamp>();
  if (it != event.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
    return static_cast<Timestamp>(it->get<std::int64_t>());
  return 0;
}

const json& content_of(const json& event) { return core::object_at(event, "content"); }

std::optional<std::string> transaction_id_of(const json& event) {
  auto u = event.find("unsigned");
  if (u == event.end() || !u->is_object()) return std::nullopt;
  return get_string(*u, "transaction_id");
}

// The poll answers a response names: known ids only, each once, at most `max` of them.
std::vector<std::string> chosen_answers(const json& content, const Poll& poll) {
  // The first array found is the only one read: m.selections comes before the answers of the two
  // response keys, and the lists are not merged.
  const json* list = nullptr;
  if (auto it = content.find("m.selections"); it != content.end() && it->is_array()) list = &*it;
  for (auto key : {"org.matrix.msc3381.poll.response", "m.poll.response"}) {
    if (list) break;
    auto it = content.find(key);
    if (it != content.end() && it->is_object())
      if (auto a = it->find("answers"); a != it->end() && a->is_array()) list = &*a;
  }
  std::vector<std::string> chosen;
  if (!list) return chosen;
  for (const auto& v : *list) {
    // Skipped entries do not use up the limit. With a maximum of 1 and the answers a and b, the
    // list x, a, b gives a: x is unknown, and b comes after the limit is reached.
    if (!v.is_string() || chosen.size() >= poll.max_selections) continue;
    const auto& id = v.get_ref<const std::string&>();
    bool known = std::any_of(poll.answers.begin(), poll.answers.end(), [&](const auto& a) { return a.id == id; });
    if (known && std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
  }
  return chosen;
}

// The bundled thread summary the server put on a thread root.
struct Bundle {
  // Stays 0 when the server's count is missing or not positive.
  std::uint32_t count = 0;
  std::optional<json> latest;
};
// A level that is missing or not an object counts as no bundle at all, so the summary then rests
// on the replies seen here.
std::optional<Bundle> thread_bundle(const json& event) {
  auto u = event.find("unsigned");
  if (u == event.end() || !u->is_object()) return std::nullopt;
  auto r = u->find("m.relations");
  if (r == u->end() || !r->is_object()) return std::nullopt;
  auto t = r->find("m.thread");
  if (t == r->end() || !t->is_object()) return std::nullopt;
  Bundle b;
  if (auto c = core::get_int(*t, "count"); c && *c > 0) b.count = static_cast<std::uint32_t>(*c);
  if (auto l = t->find("latest_event"); l != t->end() && l->is_object()) b.latest = *l;
  return b;
}

}  // namespace

TimelineReducer::TimelineReducer(ReducerSettings settings, RoomFacts room)
    : settings_(std::move(settings)), room_(std::move(room)) {
  // Both items are built once and reused, so the marker keeps its id when it moves and the view
  // can follow it.
  read_marker_id_ = next_id();
  start_id_ = next_id();
  read_marker_item_ = std::make_shared<const TimelineItem>(TimelineItem{read_marker_id_, VirtualItem{ReadMarker{}}});
  start_item_ = std::make_shared<const TimelineItem>(TimelineItem{start_id_, VirtualItem{TimelineStart{}}});
}

bool TimelineReducer::is_thread_root(const std::string& event_id) const {
  return settings_.focus == FocusKind::thread && settings_.thread_root == event_id;
}

// Knows event ids only; an echo that has none yet is reached through by_txn_. The pointer holds
// until the entry is erased from entries_.
TimelineReducer::Entry* TimelineReducer::find(const std::string& event_id) const {
  auto it = by_event_id_.find(event_id);
  return it == by_event_id_.end() ? nullptr : it->second;
}

// The number serves for telling days apart, not for counting them. Without a local_day setting it
// uses the system's time zone. The factor 400 is larger than any day of the year, so years do not
// overlap: 31 December 2023 gives 123 * 400 + 364 = 49564, and 1 January 2024 gives 124 * 400 + 0
// = 49600.
std::int64_t TimelineReducer::day_of(Timestamp ts) const {
  if (settings_.local_day) return settings_.local_day(ts);
  std::time_t t = static_cast<std::time_t>(ts / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int64_t>(tm.tm_year) * 400 + tm.tm_yday;
}

// --- arrival and relations -------------------------------------------------------------------

TimelineReducer::Entry& TimelineReducer::insert_entry(std::int64_t seq, json event,
                                                      std::optional<std::string> unique_id) {
  // Stores the event but does not file its relations; callers follow with on_arrival. The seq must
  // be unused, because emplace keeps an existing entry and the index would then point at a
  // destroyed one.
  auto e = std::make_unique<Entry>();
  e->seq = seq;
  e->unique_id = unique_id ? std::move(*unique_id) : next_id();
  e->type = get_string(event, "type").value_or("");
  e->sender = get_string(event, "sender").value_or("");
  e->ts = timestamp_of(event);
  e->event_id = get_string(event, "event_id");
  e->is_state = event.contains("state_key");
  e->rel = relation_of(content_of(event));
  e->redacted = is_server_redacted(event);
  // Live replies that arrive from now on get this seq or a higher one. That is how
  // aggregated_content tells them from replies the server's bundle may already count.
  e->bundle_seq = next_live_;
  e->day = day_of(e->ts);
  // Moved last, as the fields above are read from it.
  e->event = std::move(event);
  dirty_.insert(seq);
  Entry& ref = *e;
  if (ref.event_id) by_event_id_[*ref.event_id] = &ref;
  entries_.emplace(seq, std::move(e));
  return ref;
}

// Files the entry whether or not its target is known. A redaction goes into redactions_ alone.
// Other events go into at most one index by relation and type, and may also be listed as a reply.
void TimelineReducer::index_relations(Entry& e) {
  const auto& rel = e.rel;
  if (e.type == "m.room.redaction") {
    if (auto target = redaction_target(e)) redactions_[*target].insert(&e);
    return;
  }
  if (!rel.event_id.empty()) {
    if (rel.rel_type == "m.replace") edits_[rel.event_id].insert(&e);
    else if (rel.rel_type == "m.annotation" && e.type == "m.reaction" && rel.key) reactions_[rel.event_id].insert(&e);
    else if (rel.rel_type == "m.thread") thread_replies_[rel.event_id].insert(&e);
    else if (rel.rel_type == "m.reference" && is_poll_response(e.type)) poll_responses_[rel.event_id].insert(&e);
    else if (rel.rel_type == "m.reference" && is_poll_end(e.type)) poll_ends_[rel.event_id].insert(&e);
    else if (rel.rel_type == "m.reference" && is_beacon(e.type)) beacons_[rel.event_id].insert(&e);
  }
  // A thread message marked as falling back names a reply only for clients without threads, so it
  // does not depend on that event.
  if (rel.in_reply_to && !(rel.rel_type == "m.thread" && rel.is_falling_back))
    reply_dependents_[*rel.in_reply_to].insert(&e);
}

// Searches all sets instead of the entry's recorded target, so it does not rely on the type or
// relation being unchanged. Emptied sets stay behind under their target, which is why
// take_replies_to_fetch tests for them.
void TimelineReducer::unindex_relations(Entry& e) {
  for (auto* index : {&edits_, &reactions_, &redactions_, &thread_replies_, &poll_responses_, &poll_ends_, &beacons_,
                      &reply_dependents_})
    for (auto& [target, set] : *index) set.erase(&e);
}

std::optional<std::string> TimelineReducer::redaction_target(const Entry& redaction) const {
  // Where the content should name the target but does not, the field outside it is still tried.
  if (room_.redacts_in_content())
    if (auto r = get_string(content_of(redaction.event), "redacts")) return r;
  return get_string(redaction.event, "redacts");
}

bool TimelineReducer::redaction_allowed(const Entry& redaction, const Entry& target) const {
  return redaction.sender == target.sender || room_.may_redact_others(redaction.sender);
}

// One permitted redaction is enough, so the search stops at the first. Resetting base makes
// aggregated_content parse a stripped event next time; the event itself stays whole, which lets
// restore_target bring it back.
void TimelineReducer::apply_redactions_to(Entry& target) {
  if (target.redacted || !target.event_id) return;
  auto it = redactions_.find(*target.event_id);
  if (it == redactions_.end()) return;
  for (const Entry* r : it->second) {
    if (!redaction_allowed(*r, target)) continue;
    target.redacted = true;
    target.base.reset();
    invalidate(target);
    // A redacted edit, reaction, vote or thread reply changes what its target shows, so the target
    // is built again too.
    if (!target.rel.event_id.empty()) invalidate(target.rel.event_id);
    return;
  }
}

// Drops the built item but keeps base: related events are gathered again at the next rebuild
// without parsing this one again.
void TimelineReducer::touch(Entry& e) {
  e.item.reset();
  dirty_.insert(e.seq);
}

// Goes one step out, to the replies that embed this event. Replies to those replies need nothing,
// because an embedded copy leaves out its own reply.
void TimelineReducer::invalidate(Entry& e) {
  touch(e);
  if (e.event_id) {
    auto it = reply_dependents_.find(*e.event_id);
    if (it != reply_dependents_.end())
      for (Entry* d : it->second) touch(*d);
  }
  // A thread root shows its latest reply.
  if (e.rel.rel_type == "m.thread" && !e.rel.event_id.empty())
    if (Entry* root = find(e.rel.event_id)) touch(*root);
}

// An unknown id does nothing. The relation is already filed and is found when that event arrives
// and is built.
void TimelineReducer::invalidate(const std::string& event_id) {
  if (Entry* e = find(event_id)) invalidate(*e);
  // Relations of messages still being sent name the echo by its transaction id.
  else if (auto it = by_txn_.find(event_id); it != by_txn_.end()) invalidate(*it->second);
}

// Needs type, rel and event to be set. Indexing comes first because apply_redactions_to looks a
// new redaction up in redactions_. The two branches cover both orders of arrival: a redaction
// looks for its target, and another event looks for redactions that waited for it.
void TimelineReducer::on_arrival(Entry& e) {
  index_relations(e);
  invalidate(e);  // events that reply to it were waiting for it
  if (e.type == "m.room.redaction") {
    if (auto target = redaction_target(e))
      if (Entry* t = find(*target)) apply_redactions_to(*t);
  } else {
    apply_redactions_to(e);
  }
  // The event this one edits, reacts to or answers shows the result, so it is built again.
  if (!e.rel.event_id.empty()) invalidate(e.rel.event_id);
  // The creation event is the first of a room, so nothing older is left to load.
  if (e.type == "m.room.create" && e.is_state) reached_start_ = true;
  if (e.type == "m.room.member" && e.is_state && settings_.focus == FocusKind::live) {
    // Later items show the member's new profile.
    const auto& c = content_of(e.event);
    auto user = get_string(e.event, "state_key");
    if (user && get_string(c, "membership").value_or("") == "join")
      room_.profiles[*user] = Profile{get_string(c, "displayname"), false, get_string(c, "avatar_url")};
  }
}

// --- inputs ----------------------------------------------------------------------------------

ItemBatch TimelineReducer::add_live(const std::vector<json>& events) {
  for (const auto& event : events) {
    auto id = get_string(event, "event_id");
    if (!id) continue;
    // The server's copy of our own echo (by transaction id, or by the event id the send returned)
    // takes the echo's place and id.
    Entry* echo = nullptr;
    // The sender must be the own user, so an event from someone else does not replace an echo
    // through an equal transaction id.
    if (auto txn = transaction_id_of(event); txn && get_string(event, "sender") == settings_.own_user_id)
      if (auto it = by_txn_.find(*txn); it != by_txn_.end()) echo = it->second;
    if (!echo)
      if (Entry* known = find(*id); known && known->echo) echo = known;
    // A known event that is not an echo is a repeat and is skipped.
    if (!echo && by_event_id_.count(*id)) continue;
    std::optional<std::string> unique_id;
    if (echo) {
      unique_id = echo->unique_id;
      // The indexes let go of the echo before entries_ destroys it. Its seq is marked dirty so
      // that rebuild, finding no entry there, takes the slot out.
      unindex_relations(*echo);
      if (echo->transaction_id) by_txn_.erase(*echo->transaction_id);
      if (echo->event_id) by_event_id_.erase(*echo->event_id);
      dirty_.insert(echo->seq);
      entries_.erase(echo->seq);
    }
    // The seq alone decides the place in the list. Live events count up and older ones count down,
    // so either end can grow without renumbering.
    Entry& e = insert_entry(is_thread_root(*id) ? kThreadRootSeq : next_live_++, event, std::move(unique_id));
    on_arrival(e);
  }
  return rebuild();
}

ItemBatch TimelineReducer::add_older(const std::vector<json>& newest_first, bool reached_start) {
  // The order of the input matters: each event gets a lower seq than the one before it, so a page
  // given oldest first would be shown reversed.
  for (const auto& event : newest_first) {
    auto id = get_string(event, "event_id");
    if (!id || by_event_id_.count(*id)) continue;
    Entry& e = insert_entry(is_thread_root(*id) ? kThreadRootSeq : next_old_--, event);
    on_arrival(e);
  }
  if (reached_start) reached_start_ = true;
  return rebuild();
}

ItemBatch TimelineReducer::echo_queued(EchoInput echo) {
  // Queueing a known transaction id again changes nothing.
  if (by_txn_.count(echo.transaction_id)) return {};
  Entry& e = insert_entry(next_echo_++, echo_event(echo.event_type, std::move(echo.content), echo.ts));
  // Set before rebuild, because build shows an entry with echo set as a LocalEcho under this
  // transaction id.
  e.transaction_id = echo.transaction_id;
  e.echo = NotSentYet{};
  by_txn_[echo.transaction_id] = &e;
  on_arrival(e);
  return rebuild();
}

ItemBatch TimelineReducer::echo_changed(const std::string& transaction_id, SendState state) {
  auto it = by_txn_.find(transaction_id);
  if (it == by_txn_.end()) return {};
  Entry& e = *it->second;
  if (const auto* sent = std::get_if<Sent>(&state)) {
    // Relations to the sent event may already name it.
    if (!by_event_id_.count(sent->event_id)) {
      // From here on find and add_live also reach the echo by its event id, and relations that
      // name this id apply to it. The JSON copy is kept in step for whoever is given the event
      // itself.
      e.event_id = sent->event_id;
      e.event["event_id"] = sent->event_id;
      by_event_id_[sent->event_id] = &e;
    }
  }
  // The pointer sent looks into state, so the move has to come after its last use.
  e.echo = std::move(state);
  invalidate(e);
  if (!e.rel.event_id.empty()) invalidate(e.rel.event_id);
  return rebuild();
}

ItemBatch TimelineReducer::echo_edited(const std::string& transaction_id, const std::string& event_type,
                                       json content) {
  auto it = by_txn_.find(transaction_id);
  if (it == by_txn_.end()) return {};
  Entry& e = *it->second;
  // Read before the type and relation are replaced. A redaction names its target in redacts, other
  // events in their relation.
  const auto old_target = e.type == "m.room.redaction" ? redaction_target(e) : std::optional(e.rel.event_id);
  unindex_relations(e);
  json event = echo_event(event_type, std::move(content), e.ts);
  if (e.event_id) event["event_id"] = *e.event_id;
  e.type = event_type;
  e.rel = relation_of(content_of(event));
  e.event = std::move(event);
  e.base.reset();
  // The echo has left the indexes by now, so a redaction of the old target no longer holds. If the
  // new content redacts the same event, on_arrival applies it again. Seq and unique id are
  // unchanged, so the echo keeps its place.
  if (old_target && !old_target->empty()) restore_target(*old_target);
  on_arrival(e);
  return rebuild();
}

ItemBatch TimelineReducer::echo_removed(const std::string& transaction_id) {
  auto it = by_txn_.find(transaction_id);
  if (it == by_txn_.end()) return {};
  Entry* e = it->second;
  // Copied out first, since the entry is gone by the time its target is restored.
  const auto target = e->type == "m.room.redaction" ? redaction_target(*e) : std::optional(e->rel.event_id);
  unindex_relations(*e);
  by_txn_.erase(it);
  // The event id is given up only if it still leads to this entry.
  if (e->event_id && by_event_id_[*e->event_id] == e) by_event_id_.erase(*e->event_id);
  dirty_.insert(e->seq);
  entries_.erase(e->seq);
  // A withdrawn redaction gives its target back.
  if (target && !target->empty()) restore_target(*target);
  return rebuild();
}

std::optional<TimelineReducer::OwnReaction> TimelineReducer::own_reaction(const std::string& target_event_id,
                                                                          const std::string& target_transaction_id,
                                                                          const std::string& key) const {
  // Reactions made while the message was being sent are filed under its transaction id, later ones
  // under its event id, so both are searched. The result carries the ids the reaction has; one not
  // sent yet has no event id.
  for (const std::string* target : {&target_event_id, &target_transaction_id}) {
    if (target->empty()) continue;
    auto it = reactions_.find(*target);
    if (it == reactions_.end()) continue;
    for (const Entry* r : it->second)
      if (!r->redacted && r->sender == settings_.own_user_id && r->rel.key == key)
        return OwnReaction{r->event_id, r->transaction_id};
  }
  return std::nullopt;
}

json TimelineReducer::echo_event(const std::string& event_type, json content, Timestamp ts) const {
  json event = {{"type", event_type}, {"sender", settings_.own_user_id}, {"origin_server_ts", ts}};
  // Rooms before version 11 name a redaction's target outside the content.
  if (event_type == "m.room.redaction" && content.is_object())
    if (auto r = get_string(content, "redacts")) event["redacts"] = *r;
  // Moved only after redacts was read from it.
  event["content"] = std::move(content);
  return event;
}

// Call this after the withdrawn relation has left the indexes; otherwise the same redaction would
// be found and applied again.
void TimelineReducer::restore_target(const std::string& id) {
  Entry* t = find(id);
  if (!t) {
    if (auto it = by_txn_.find(id); it != by_txn_.end()) t = it->second;
  }
  if (!t) return;
  // An event the server itself redacted has no content to give back and stays as it is. For others
  // the remaining redactions are tried again: with two permitted ones and one withdrawn, the event
  // ends up redacted as before.
  if (t->redacted && !is_server_redacted(t->event)) {
    t->redacted = false;
    t->base.reset();
    apply_redactions_to(*t);
  }
  invalidate(*t);
  if (!t->rel.event_id.empty()) invalidate(t->rel.event_id);
}

ItemBatch TimelineReducer::set_receipts(const std::vector<ReceiptInput>& receipts) {
  for (const auto& r : receipts) {
    // A receipt without a thread id counts for the main timeline. A thread focus takes only
    // receipts that name its own root.
    const bool main = !r.thread_id || *r.thread_id == "main";
    if (settings_.focus == FocusKind::thread ? r.thread_id != settings_.thread_root : !main) continue;
    auto it = receipts_.find(r.user_id);
    // Receipts only move forward: an older event than the one already known changes nothing.
    if (it != receipts_.end() && find(it->second.event_id) && !is_at_or_after(r.event_id, it->second.event_id))
      continue;
    receipts_[r.user_id] = r;
    receipts_changed_ = true;
  }
  return rebuild();
}

ItemBatch TimelineReducer::set_fully_read(const std::string& event_id) {
  // No entry becomes dirty, because rebuild works out the marker's place each time. An event not
  // loaded yet is remembered, and the marker can appear once it is there.
  fully_read_ = event_id;
  return rebuild();
}

ItemBatch TimelineReducer::decrypted(const std::string& event_id, json cleartext_event) {
  Entry* e = find(event_id);
  // A result for an unknown event, or for one whose type is no longer the encrypted one, is
  // dropped.
  if (!e || e->type != "m.room.encrypted") return {};
  // Keep what the server added outside the encrypted payload.
  for (auto key : {"unsigned", "origin_server_ts", "sender", "event_id"})
    if (e->event.contains(key) && !cleartext_event.contains(key)) cleartext_event[key] = e->event[key];
  // Type and relation can differ once the payload is known: a reaction, for example, is filed only
  // under the type m.reaction. So the entry leaves all indexes here and on_arrival files it anew.
  unindex_relations(*e);
  e->event = std::move(cleartext_event);
  e->type = get_string(e->event, "type").value_or("");
  e->rel = relation_of(content_of(e->event));
  e->base.reset();
  invalidate(*e);
  on_arrival(*e);
  return rebuild();
}

ItemBatch TimelineReducer::reply_loaded(const std::string& event_id, std::optional<json> event, std::string error) {
  // Either outcome is remembered, and both keep take_replies_to_fetch from asking for the event
  // again.
  if (event) loaded_replies_[event_id] = std::move(*event);
  else failed_replies_[event_id] = std::move(error);
  invalidate(event_id);
  // A loaded reply does not become an entry, so invalidate may find nothing under this id; the
  // events that embed it are touched directly.
  if (auto it = reply_dependents_.find(event_id); it != reply_dependents_.end())
    for (Entry* d : it->second) touch(*d);
  return rebuild();
}

ItemBatch TimelineReducer::set_room(RoomFacts room) {
  // Replaces the profiles learned from member events as well. Names and permissions reach into any
  // item, so all are built again, and a redaction that was refused before may now be allowed.
  room_ = std::move(room);
  for (auto& [seq, e] : entries_) {
    touch(*e);
    apply_redactions_to(*e);
  }
  return rebuild();
}

// --- queries ---------------------------------------------------------------------------------

std::vector<std::string> TimelineReducer::take_replies_to_fetch() {
  std::vector<std::string> wanted;
  for (const auto& [target, dependents] : reply_dependents_) {
    if (dependents.empty() || find(target) || loaded_replies_.count(target) || failed_replies_.count(target) ||
        replies_asked_.count(target))
      continue;
    // A reply the present focus does not show is not worth a request. Its target is not marked as
    // asked, so it can still be fetched if a visible reply names it later.
    if (std::none_of(dependents.begin(), dependents.end(), [&](const Entry* d) { return visible(*d); })) continue;
    // Marked as it is handed out, so a second call before the answer comes does not ask twice.
    replies_asked_.insert(target);
    wanted.push_back(target);
  }
  return wanted;
}

std::vector<json> TimelineReducer::undecrypted_events() const {
  std::vector<json> out;
  // Goes in timeline order. An entry without an event id is left out, because decrypted could not
  // find it again.
  for (const auto& [seq, e] : entries_)
    if (e->type == "m.room.encrypted" && e->event_id) out.push_back(e->event);
  return out;
}

std::optional<std::string> TimelineReducer::latest_event_id() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it->second;
    // A sent echo is passed over too: echo stays set until the server's copy takes its place.
    if (!e.echo && e.event_id && visible(e)) return e.event_id;
  }
  return std::nullopt;
}

bool TimelineReducer::is_at_or_after(const std::string& later, const std::string& earlier) const {
  // Order is by seq, not by timestamp. If either event is not loaded the answer is false, which
  // set_receipts relies on.
  const Entry* a = find(later);
  const Entry* b = find(earlier);
  return a && b && a->seq >= b->seq;
}

// --- building items --------------------------------------------------------------------------

bool TimelineReducer::is_relation_only(const Entry& e) const {
  // These events change another item and have no item of their own, even while their target is
  // unknown. An m.replace that names no event counts as an ordinary event.
  if (e.type == "m.reaction" || e.type == "m.room.redaction" || is_poll_response(e.type) || is_poll_end(e.type) ||
      is_beacon(e.type))
    return true;
  return e.rel.rel_type == "m.replace" && !e.rel.event_id.empty();
}

bool TimelineReducer::visible(const Entry& e) const {
  if (is_relation_only(e)) return false;
  // A redaction applied here leaves rel alone, so a redacted thread reply still belongs to its
  // thread.
  const bool threaded = e.rel.rel_type == "m.thread" && !e.rel.event_id.empty();
  switch (settings_.focus) {
    case FocusKind::thread:
      return (e.event_id && e.event_id == settings_.thread_root) || (threaded && e.rel.event_id == settings_.thread_root);
    case FocusKind::live:
    case FocusKind::event:
      return !(threaded && settings_.hide_threaded_replies);
    case FocusKind::pinned:
      return true;
  }
  return true;
}

EmbeddedState TimelineReducer::embedded(const std::string& event_id) {
  auto make = [&](const json& event, std::shared_ptr<const TimelineItemContent> content) {
    EmbeddedEvent ev;
    ev.event_id = event_id;
    ev.sender = get_string(event, "sender").value_or("");
    if (const Profile* p = room_.profile(ev.sender)) ev.sender_profile = *p;
    ev.ts = timestamp_of(event);
    ev.content = std::move(content);
    return ev;
  };
  // The timeline's own entry comes first because its content includes edits. Next comes a
  // separately loaded event, then a remembered failure.
  if (Entry* target = find(event_id)) {
    TimelineItemContent content = aggregated_content(*target);
    // The embedded copy does not carry the replied-to event's own reply and thread details.
    if (auto* m = std::get_if<MsgLikeContent>(&content)) {
      m->in_reply_to.reset();
      m->thread_summary.reset();
      m->reactions.clear();
    }
    return make(target->event, std::make_shared<const TimelineItemContent>(std::move(content)));
  }
  // A loaded event is parsed as it came: without an entry, edits and other relations do not apply
  // to it.
  if (auto it = loaded_replies_.find(event_id); it != loaded_replies_.end()) {
    auto content = parse_event_content(it->second);
    if (auto* m = std::get_if<MsgLikeContent>(&content)) m->in_reply_to.reset();
    return make(it->second, std::make_shared<const TimelineItemContent>(std::move(content)));
  }
  if (auto it = failed_replies_.find(event_id); it != failed_replies_.end()) return LoadFailed{it->second};
  return NotLoaded{};
}

// Parses the event once into base, then lays related events over a copy. Nothing gathered is
// written back to base, so touch can leave it in place.
TimelineItemContent TimelineReducer::aggregated_content(Entry& e) {
  if (!e.base) {
    if (e.redacted) {
      // Takes the form a server gives a redacted event: empty content and a redacted_because mark.
      // Type, sender and state key are kept.
      json stripped = {{"type", e.type}, {"sender", e.sender}, {"content", json::object()},
                       {"unsigned", {{"redacted_because", json::object()}}}};
      if (e.is_state) stripped["state_key"] = e.event.value("state_key", "");
      auto content = parse_event_content(stripped);
      // A redacted event stays where its thread put it.
      if (auto* m = std::get_if<MsgLikeContent>(&content); m && e.rel.rel_type == "m.thread")
        m->thread_root = e.rel.event_id;
      e.base = std::move(content);
    } else {
      e.base = parse_event_content(e.event);
    }
  }
  TimelineItemContent content = *e.base;
  auto* msg = std::get_if<MsgLikeContent>(&content);
  // State and other content gathers nothing, and a redacted message shows none of its relations.
  if (!msg || e.redacted) return content;
  const std::string id = e.event_id.value_or("");

  // Edits: the latest m.replace from the original sender, for an m.room.message that is not itself an edit.
  if (auto* message = std::get_if<Message>(&msg->kind); message && !id.empty() && e.rel.rel_type != "m.replace") {
    if (auto it = edits_.find(id); it != edits_.end()) {
      const Entry* latest = nullptr;
      for (const Entry* edit : it->second) {
        // An edit that is still encrypted has another type than the decrypted message, so it waits
        // here until decrypted changes its type.
        if (edit->redacted || edit->sender != e.sender || edit->type != e.type) continue;
        auto room = get_string(edit->event, "room_id");
        // An edit that names a different room is ignored; one that names none is accepted.
        if (room && !room_.room_id.empty() && *room != room_.room_id) continue;
        const auto& c = content_of(edit->event);
        auto nc = c.find("m.new_content");
        if (nc == c.end() || !nc->is_object() || !nc->contains("msgtype")) continue;
        // The latest edit is the one with the highest seq, whatever its timestamp says.
        if (!latest || edit->seq > latest->seq) latest = edit;
      }
      if (latest) {
        // Indexing a const JSON object needs the key to exist; the loop let only such edits
        // through.
        message->msgtype = parse_message_type(content_of(latest->event)["m.new_content"]);
        message->edited = true;
      }
    }
  }

  // Reactions: one per sender and key, in the order they arrived; redacted ones are gone.
  if (!id.empty() || e.transaction_id) {
    // Reactions to a message still being sent name it by its transaction id.
    std::vector<const Entry*> sorted;
    const std::string* txn = e.transaction_id ? &*e.transaction_id : nullptr;
    for (const std::string* key : {&id, txn}) {
      if (!key || key->empty()) continue;
      if (auto it = reactions_.find(*key); it != reactions_.end())
        sorted.insert(sorted.end(), it->second.begin(), it->second.end());
    }
    if (!sorted.empty()) {
      // A set of pointers says nothing about arrival, so seq supplies the order. Groups then
      // follow the first remaining reaction with their key.
      std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
      for (const Entry* r : sorted) {
        if (r->redacted) continue;
        auto& groups = msg->reactions;
        // The key can be dereferenced because index_relations files no reaction without one.
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.key == *r->rel.key; });
        if (g == groups.end()) g = groups.insert(groups.end(), ReactionGroup{*r->rel.key, {}});
        // If a sender used the same key twice, the earlier reaction counts and gives the time.
        // Once that one is redacted, the later one takes over.
        bool dup = std::any_of(g->senders.begin(), g->senders.end(), [&](const auto& s) { return s.user_id == r->sender; });
        if (!dup) g->senders.push_back({r->sender, r->ts});
      }
    }
  }

  // Reply: the replied-to event from the timeline or the loaded replies.
  if (msg->in_reply_to) msg->in_reply_to->event = embedded(msg->in_reply_to->event_id);

  // Thread summary: the server's bundle, kept up to date with the replies seen since.
  if (!id.empty()) {
    auto bundle = thread_bundle(e.event);
    auto it = thread_replies_.find(id);
    const Entry* latest_live = nullptr;
    std::uint32_t newer = 0, seen = 0;
    std::optional<std::string> bundled_latest_id;
    if (bundle && bundle->latest) bundled_latest_id = get_string(*bundle->latest, "event_id");
    if (it != thread_replies_.end()) {
      for (const Entry* r : it->second) {
        if (r->redacted) continue;
        ++seen;
        // The bundle covers replies up to the moment this event was received. Only later ones add
        // to its count, and not the reply it already names as its latest.
        if (r->seq >= e.bundle_seq && r->event_id != bundled_latest_id) ++newer;
        if (!latest_live || r->seq > latest_live->seq) latest_live = r;
      }
    }
    if (bundle || seen > 0) {
      ThreadSummary summary;
      // A bundle count of 5 with two newer replies and four seen gives max(5 + 2, 4) = 7. A count
      // of 1 with none newer and three seen gives 3, so the summary does not fall below what is
      // loaded.
      summary.num_replies = bundle ? std::max(bundle->count + newer, seen) : seen;
      // A reply from an older page, with a seq below bundle_seq, does not displace the bundle's
      // latest one. A reply still being sent has no event id to embed and is counted but not
      // shown.
      if (latest_live && latest_live->event_id && (!bundle || latest_live->seq >= e.bundle_seq || !bundle->latest)) {
        summary.latest_event = embedded(*latest_live->event_id);
      } else if (bundle && bundle->latest) {
        // Built from the bundle itself, as that reply need not be among the entries.
        EmbeddedEvent ev;
        ev.event_id = bundled_latest_id.value_or("");
        ev.sender = get_string(*bundle->latest, "sender").value_or("");
        if (const Profile* p = room_.profile(ev.sender)) ev.sender_profile = *p;
        ev.ts = timestamp_of(*bundle->latest);
        ev.content = std::make_shared<const TimelineItemContent>(parse_event_content(*bundle->latest));
        summary.latest_event = std::move(ev);
      }
      msg->thread_summary = std::move(summary);
    }
  }

  // Poll: each voter's latest valid response before the end; the end only from the poll's sender
  // or someone allowed to redact.
  if (auto* poll = std::get_if<Poll>(&msg->kind); poll && !id.empty()) {
    // The earliest permitted end counts, so a second end event does not lengthen the poll.
    std::optional<Timestamp> end;
    if (auto it = poll_ends_.find(id); it != poll_ends_.end())
      for (const Entry* x : it->second)
        if (!x->redacted && (x->sender == e.sender || room_.may_redact_others(x->sender)))
          if (!end || x->ts < *end) end = x->ts;
    poll->end_time = end;
    if (auto it = poll_responses_.find(id); it != poll_responses_.end()) {
      std::map<std::string, const Entry*> latest;  // voter -> counted response
      for (const Entry* r : it->second) {
        // A response with exactly the end's timestamp still counts.
        if (r->redacted || (end && r->ts > *end)) continue;
        auto& slot = latest[r->sender];
        // Compared by time first, since older pages can bring a response in after a newer one; seq
        // decides between equal times.
        if (!slot || r->ts > slot->ts || (r->ts == slot->ts && r->seq > slot->seq)) slot = r;
      }
      std::vector<const Entry*> counted;
      for (const auto& [voter, r] : latest) counted.push_back(r);
      // The map is ordered by user id. Sorting by time lists the voters of an answer in the order
      // of their counted responses.
      std::sort(counted.begin(), counted.end(),
                [](const Entry* a, const Entry* b) { return a->ts != b->ts ? a->ts < b->ts : a->seq < b->seq; });
      for (const auto& answer : poll->answers) {
        std::vector<std::string> voters;
        for (const Entry* r : counted) {
          // The voter's latest response takes the place of earlier ones even when it names no
          // known answer. Such a voter then appears under no answer.
          auto chosen = chosen_answers(content_of(r->event), *poll);
          if (std::find(chosen.begin(), chosen.end(), answer.id) != chosen.end()) voters.push_back(r->sender);
        }
        if (!voters.empty()) poll->votes.emplace_back(answer.id, std::move(voters));
      }
    }
  }

  // Live location: the latest beacon from the share's owner.
  if (auto* live = std::get_if<LiveLocation>(&msg->kind); live && !id.empty()) {
    if (auto it = beacons_.find(id); it != beacons_.end())
      for (const Entry* b : it->second) {
        if (b->redacted || b->sender != e.sender) continue;
        auto loc = parse_beacon(content_of(b->event), b->ts);
        // Compared by the location's time and not by seq, so a beacon loaded late from the history
        // does not replace a newer position.
        if (loc && (!live->latest || loc->ts > live->latest->ts)) live->latest = std::move(loc);
      }
  }
  return content;
}

ItemPtr TimelineReducer::build(Entry& e, const std::vector<ReadReceipt>& receipts) {
  EventTimelineItem ev;
  ev.sender = e.sender;
  if (const Profile* p = room_.profile(e.sender)) ev.sender_profile = *p;
  ev.timestamp = e.ts;
  ev.content = aggregated_content(e);
  // An echo carries its send state and no receipts, also after it was sent; only the server's copy
  // becomes a RemoteEvent.
  if (e.echo) {
    ev.origin = LocalEcho{e.transaction_id.value_or(""), *e.echo};
  } else {
    RemoteEvent remote;
    remote.event_id = e.event_id.value_or("");
    remote.read_receipts = receipts;
    remote.is_own = e.sender == settings_.own_user_id;
    remote.is_highlighted = !remote.is_own && settings_.is_highlight && settings_.is_highlight(e.event);
    ev.origin = std::move(remote);
  }
  return std::make_shared<const TimelineItem>(TimelineItem{e.unique_id, std::move(ev)});
}

// --- receipts and the list ----------------------------------------------------------------------

void TimelineReducer::place_receipts() {
  if (receipts_.empty() && placed_receipts_.empty()) return;
  // Placements change only with the receipts, with events at or before the latest one read, or
  // with the arrival of an event someone has read.
  bool needed = receipts_changed_;
  for (auto it = dirty_.begin(); !needed && it != dirty_.end(); ++it) {
    // A change at or before the latest receipt can show or hide an event and so move receipts.
    // With that receipt at seq 40, a dirty seq 41 matters only if its event is one that a receipt
    // names and that was missing so far.
    if (*it <= latest_receipt_seq_) needed = true;
    else if (auto e = entries_.find(*it); e != entries_.end() && e->second->event_id)
      needed = receipt_targets_missing_.count(*e->second->event_id) != 0;
  }
  if (!needed) return;
  receipts_changed_ = false;
  // Both are filled again by receipt_places, which only raises the one and adds to the other.
  latest_receipt_seq_ = std::numeric_limits<std::int64_t>::min();
  receipt_targets_missing_.clear();

  auto placed = receipt_places();
  auto same = [](const std::vector<ReadReceipt>& a, const std::vector<ReadReceipt>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].user_id != b[i].user_id || a[i].ts != b[i].ts) return false;
    return true;
  };
  // Places that lost all their receipts are missing from the new map and need clearing on their
  // own. Here and below an entry is touched only on a real difference, so unaffected items are not
  // built again.
  for (const auto& [seq, was] : placed_receipts_)
    if (!placed.count(seq))
      if (auto it = entries_.find(seq); it != entries_.end() && !it->second->receipts.empty()) {
        it->second->receipts.clear();
        touch(*it->second);
      }
  for (auto& [seq, now] : placed) {
    Entry& e = *entries_.at(seq);
    if (!same(e.receipts, now)) {
      e.receipts = now;
      touch(e);
    }
  }
  placed_receipts_ = std::move(placed);
}

// Besides returning the places, this updates latest_receipt_seq_ and receipt_targets_missing_, so
// callers reset or restore them.
std::map<std::int64_t, std::vector<ReadReceipt>> TimelineReducer::receipt_places() {
  std::vector<std::pair<Timestamp, const ReceiptInput*>> ordered;
  for (const auto& [user, r] : receipts_) ordered.emplace_back(r.ts.value_or(0), &r);
  // Receipts without a time count as 0 and come first; equal times keep the order of receipts_.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::int64_t, std::vector<ReadReceipt>> placed;
  for (const auto& [ts, r] : ordered) {
    Entry* at = find(r->event_id);
    if (!at) {
      receipt_targets_missing_.insert(r->event_id);
      continue;
    }
    latest_receipt_seq_ = std::max(latest_receipt_seq_, at->seq);
    auto it = entries_.find(at->seq);
    // A receipt on a hidden event or an echo moves back to the nearest shown one. Read up to a
    // reaction at seq 12, with messages at 10 and 11, it lands on 11. If nothing shown comes
    // before, it is placed nowhere.
    while (true) {
      Entry& e = *it->second;
      if (!e.echo && visible(e)) {
        placed[e.seq].push_back({r->user_id, r->ts});
        break;
      }
      if (it == entries_.begin()) break;
      --it;
    }
  }
  return placed;
}

// Builds the whole list directly from entries_, without slots_, dirty_ or stored items, and leaves
// the incremental state as it was. Its day dividers have an empty id, unlike those of
// make_divider.
std::vector<ItemPtr> TimelineReducer::items_from_scratch() {
  // Kept as they are: what the incremental placement knows (recomputed below only locally).
  const auto latest = latest_receipt_seq_;
  const auto missing = receipt_targets_missing_;
  const auto placed = receipt_places();
  latest_receipt_seq_ = latest;
  receipt_targets_missing_ = missing;

  std::vector<ItemPtr> out;
  if (reached_start_ && settings_.focus != FocusKind::pinned) out.push_back(start_item_);
  std::optional<std::int64_t> marker_seq;
  if (fully_read_)
    if (Entry* fr = find(*fully_read_)) marker_seq = fr->seq;
  std::optional<std::int64_t> last_day;
  // The marker becomes due after a shown event at or before the fully-read one and is placed when
  // a later shown event follows. So it neither opens nor ends the list.
  bool marker_due = false, marker_placed = false;
  const std::vector<ReadReceipt> none;
  for (auto& [seq, e] : entries_) {
    if (!visible(*e)) continue;
    if (marker_due && !marker_placed && marker_seq && seq > *marker_seq) {
      out.push_back(read_marker_item_);
      marker_placed = true;
    }
    const auto day = day_of(e->ts);
    if (day != last_day)
      out.push_back(std::make_shared<const TimelineItem>(TimelineItem{"", VirtualItem{DayDivider{e->ts}}}));
    last_day = day;
    auto p = placed.find(seq);
    out.push_back(build(*e, p == placed.end() ? none : p->second));
    if (marker_seq && seq <= *marker_seq) marker_due = true;
  }
  return out;
}

// A binary search, so slots_ must stay sorted. The result is the slot's index if it is there and
// otherwise the place to insert it, possibly the end; callers compare before they use it.
std::size_t TimelineReducer::slot_index(std::int64_t seq, SlotKind kind) const {
  return static_cast<std::size_t>(std::lower_bound(slots_.begin(), slots_.end(), Slot{seq, kind}) - slots_.begin());
}

bool TimelineReducer::has_slot(std::int64_t seq, SlotKind kind) const {
  const std::size_t i = slot_index(seq, kind);
  return i < slots_.size() && slots_[i] == Slot{seq, kind};
}

std::optional<std::int64_t> TimelineReducer::event_slot_before(std::size_t index) const {
  // Starts one below index, so the slot at index itself is not considered.
  for (std::size_t i = std::min(index, slots_.size()); i-- > 0;)
    if (slots_[i].kind == SlotKind::event) return slots_[i].seq;
  return std::nullopt;
}

std::optional<std::int64_t> TimelineReducer::event_slot_from(std::size_t index) const {
  // Unlike event_slot_before, this includes the slot at index.
  for (std::size_t i = index; i < slots_.size(); ++i)
    if (slots_[i].kind == SlotKind::event) return slots_[i].seq;
  return std::nullopt;
}

// An item that leaves and comes back at the same place in one batch (an echo replaced by the
// server's copy) is one set.
void TimelineReducer::insert_slot(ItemBatch& out, Slot slot, ItemPtr item) {
  const std::size_t i = slot_index(slot.seq, slot.kind);
  // Slots and items change together at the same index; otherwise a slot would lead to the wrong
  // item.
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(i), slot);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), item);
  // removed_id_ is set only while the last step is a Remove. Both the index and the id must match,
  // or a different item would be taken for the returning one.
  if (!out.empty() && !removed_id_.empty())
    if (const auto* r = std::get_if<list::Remove>(&out.back()); r && r->index == i && removed_id_ == item->unique_id) {
      out.back() = list::Set<ItemPtr>{i, std::move(item)};
      removed_id_.clear();
      return;
    }
  out.push_back(list::Insert<ItemPtr>{i, std::move(item)});
  removed_id_.clear();
}

void TimelineReducer::remove_slot(ItemBatch& out, std::size_t i) {
  // Copied first, since erasing may destroy the item.
  std::string id = items_[i]->unique_id;
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  // The reverse of the case in insert_slot: the new copy went in right beside the old one, which
  // now leaves. Inserted at 5 with the old copy at 6, the result is a Set at 5; with the old copy
  // at 4, it is a Set at 4.
  if (!out.empty())
    if (const auto* ins = std::get_if<list::Insert<ItemPtr>>(&out.back());
        ins && ins->value->unique_id == id && (i == ins->index + 1 || i + 1 == ins->index)) {
      out.back() = list::Set<ItemPtr>{std::min(i, ins->index), ins->value};
      removed_id_.clear();
      return;
    }
  out.push_back(list::Remove{i});
  removed_id_ = std::move(id);
}

ItemPtr TimelineReducer::make_divider(std::int64_t day, Timestamp ts) {
  std::string id;
  // A day gets its first id back whenever no shown divider uses it. Events out of time order can
  // need two dividers for one day, and the second then gets a fresh id.
  auto it = day_ids_.find(day);
  if (it == day_ids_.end()) id = day_ids_.emplace(day, next_id()).first->second;
  else if (!dividers_shown_.count(it->second)) id = it->second;
  else id = next_id();
  dividers_shown_[id] = day;
  return std::make_shared<const TimelineItem>(TimelineItem{std::move(id), VirtualItem{DayDivider{ts}}});
}

void TimelineReducer::place_dividers(ItemBatch& out, const std::vector<std::int64_t>& moved) {
  if (moved.empty()) return;
  // The events that came or went, and the shown event after each: only their dividers can change.
  std::set<std::int64_t> check(moved.begin(), moved.end());
  for (std::int64_t seq : moved) {
    // For an event that is shown, the search starts behind it. For one that left, slot_index
    // already points at what follows.
    const std::size_t i = slot_index(seq, SlotKind::event);
    const bool shown = i < slots_.size() && slots_[i] == Slot{seq, SlotKind::event};
    if (auto next = event_slot_from(shown ? i + 1 : i)) check.insert(*next);
  }
  std::vector<std::pair<std::int64_t, bool>> wanted;  // seq, wants a divider
  for (std::int64_t seq : check) {
    const std::size_t i = slot_index(seq, SlotKind::event);
    bool want = false;
    if (i < slots_.size() && slots_[i] == Slot{seq, SlotKind::event}) {
      // With events on days 1, 1 and 2, dividers stand before the first and the third. If the
      // first leaves, the second has no predecessor and now wants one.
      auto prev = event_slot_before(i);
      want = !prev || entries_.at(*prev)->day != entries_.at(seq)->day;
    }
    wanted.emplace_back(seq, want);
  }
  // Removals first, so that a day's divider moving up to an older event keeps its id.
  for (const auto& [seq, want] : wanted)
    if (!want && has_slot(seq, SlotKind::divider)) {
      const std::size_t i = slot_index(seq, SlotKind::divider);
      // Releases the id before the second loop, where make_divider can then use it for the same
      // day.
      dividers_shown_.erase(items_[i]->unique_id);
      remove_slot(out, i);
    }
  for (const auto& [seq, want] : wanted)
    if (want && !has_slot(seq, SlotKind::divider)) {
      const Entry& e = *entries_.at(seq);
      insert_slot(out, {seq, SlotKind::divider}, make_divider(e.day, e.ts));
    }
}

ItemBatch TimelineReducer::rebuild() {
  // Comes first because it can touch further entries, which the loop below must still see.
  place_receipts();
  ItemBatch out;
  removed_id_.clear();

  // The events this input touched: built again, and shown, moved out or set in place.
  std::vector<std::int64_t> moved;
  // Indexes are looked up anew for each entry, since earlier steps may have shifted the slots.
  for (std::int64_t seq : dirty_) {
    auto it = entries_.find(seq);
    Entry* e = it == entries_.end() ? nullptr : it->second.get();
    const bool want = e && visible(*e);
    const std::size_t i = slot_index(seq, SlotKind::event);
    const bool has = i < slots_.size() && slots_[i] == Slot{seq, SlotKind::event};
    if (want && !e->item) e->item = build(*e, e->receipts);
    if (has && want) {
      // Compares pointers: a touched entry has a newly built item, so it is set again even if its
      // content came out equal.
      if (items_[i] != e->item) {
        items_[i] = e->item;
        out.push_back(list::Set<ItemPtr>{i, e->item});
        removed_id_.clear();
      }
    } else if (has) {
      remove_slot(out, i);
      moved.push_back(seq);
    } else if (want) {
      insert_slot(out, {seq, SlotKind::event}, e->item);
      moved.push_back(seq);
    }
  }
  dirty_.clear();
  // Waits until all events are in place, as a divider depends on the final neighbour before it.
  place_dividers(out, moved);

  // The read marker: after the last shown event at or before the fully-read one, when something
  // shown follows.
  std::optional<std::int64_t> marker;
  if (fully_read_)
    if (Entry* fr = find(*fully_read_)) {
      // Searching for the next seq passes all slots of the fully-read event, shown or not. With
      // that event hidden at seq 10 and shown events at 9 and 12, the marker goes before 12.
      const std::size_t after = slot_index(fr->seq + 1, SlotKind::start);
      if (event_slot_before(after)) marker = event_slot_from(after);
    }
  // marker_before_ is the seq the marker's slot is filed under, so a move means removing the slot
  // and inserting it under the new seq.
  if (marker != marker_before_) {
    if (marker_before_ && has_slot(*marker_before_, SlotKind::marker))
      remove_slot(out, slot_index(*marker_before_, SlotKind::marker));
    if (marker) insert_slot(out, {*marker, SlotKind::marker}, read_marker_item_);
    marker_before_ = marker;
  }

  // The start slot has the lowest possible seq and therefore stands at index 0. Coming last, it
  // does not disturb the indexes already reported. A pinned focus does not show it.
  const bool with_start = reached_start_ && settings_.focus != FocusKind::pinned;
  const bool has_start = !slots_.empty() && slots_.front().kind == SlotKind::start;
  if (with_start && !has_start)
    insert_slot(out, {std::numeric_limits<std::int64_t>::min(), SlotKind::start}, start_item_);
  else if (!with_start && has_start)
    remove_slot(out, 0);
  return out;
}

}  // namespace matrix::timeline
