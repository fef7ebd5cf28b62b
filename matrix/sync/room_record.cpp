#include "matrix/sync/room_record.hpp"
#include "matrix/core/json.hpp"

#include <algorithm>

#include "matrix/push/evaluator.hpp"
#include "matrix/room/power_levels.hpp"
#include "matrix/room/unread.hpp"
#include "matrix/store/room_info_codec.hpp"

namespace matrix::sync {
namespace {

using nlohmann::json;
using store::Membership;
using store::RoomInfo;

using core::string_at;

const json& content_of(const json& event) { return core::object_at(event, "content"); }

bool is_state_event(const json& e) { return string_at(e, "type") && string_at(e, "state_key"); }

std::uint64_t ts_of(const json& e) {
  auto it = e.find("origin_server_ts");
  return it != e.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::optional<std::string> non_empty_string(const json& content, const char* key) {
  if (auto s = string_at(content, key); s && !s->empty()) return *s;
  return std::nullopt;
}

// A space link counts only while its content names at least one server to reach the room through.
void set_link(std::vector<store::SpaceLink>& links, const std::string& room_id, const json& content) {
  std::erase_if(links, [&](const store::SpaceLink& l) { return l.room_id == room_id; });
  std::vector<std::string> via;
  if (auto it = content.find("via"); it != content.end() && it->is_array())
    for (const json& v : *it)
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) via.push_back(v.get<std::string>());
  if (via.empty()) return;
  store::SpaceLink link{room_id, std::move(via), string_at(content, "order") ? std::optional(*string_at(content, "order"))
                                                                             : std::nullopt};
  links.insert(std::lower_bound(links.begin(), links.end(), link,
                                [](const auto& a, const auto& b) { return a.room_id < b.room_id; }),
               std::move(link));
}

bool is_call_member_type(const std::string& type) {
  return type == "org.matrix.msc3401.call.member" || type == "m.call.member";
}

// A call membership is live while its content says anything; leaving the call empties it. The
// older form lists its devices' memberships, and an empty list means left.
bool call_membership_live(const json& content) {
  if (content.empty()) return false;
  if (auto it = content.find("memberships"); it != content.end()) return it->is_array() && !it->empty();
  return true;
}

const json* relation_of(const json& event) {
  const json& content = content_of(event);
  auto it = content.find("m.relates_to");
  return it != content.end() && it->is_object() ? &*it : nullptr;
}

bool is_edit(const json& event) {
  const json* rel = relation_of(event);
  return rel && string_at(*rel, "rel_type") && *string_at(*rel, "rel_type") == "m.replace";
}

// The display name the member state of the response gives `user_id`, or the room's heroes
// (nullopt: neither names the user; an inner nullopt: the member has no display name).
std::optional<std::optional<std::string>> known_member_name(const RoomUpdate& update, const RoomInfo& info,
                                                            const std::string& user_id) {
  for (const auto* list : {&update.required_state, &update.timeline})
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      const json& e = *it;
      const std::string* type = string_at(e, "type");
      const std::string* key = string_at(e, "state_key");
      if (type && key && *type == "m.room.member" && *key == user_id)
        return non_empty_string(content_of(e), "displayname");
    }
  for (const store::Hero& h : info.heroes)
    if (h.user_id == user_id) return h.display_name;
  return std::nullopt;
}

// Events that move a room up a list sorted by activity.
bool bumps(const json& event, const std::string& type, bool preview, std::string_view own_user_id) {
  if (preview || type == "m.room.create") return true;
  const std::string* key = string_at(event, "state_key");
  return type == "m.room.member" && key && *key == own_user_id;
}

// A preview event that can become the latest event: one with an id and a sender.
bool takes_latest(const json& event) {
  return is_preview_event(event) && string_at(event, "event_id") && string_at(event, "sender");
}

void follow_timeline(RoomInfo& info, const RoomUpdate& update, std::string_view own_user_id) {
  const std::vector<json>& timeline = update.timeline;
  // Only the last preview event of the timeline ends up as the latest event: the ones before it
  // are not built, and edits and redactions matter only after it.
  std::size_t last = timeline.size();
  for (std::size_t i = timeline.size(); i-- > 0;)
    if (takes_latest(timeline[i])) {
      last = i;
      break;
    }
  const std::string* last_sender = last < timeline.size() ? string_at(timeline[last], "sender") : nullptr;
  // The last sender's name when the response's members and the heroes do not give it: the one
  // the latest event before it had, while every latest event up to it came from that sender.
  std::optional<std::string> carried_name;
  if (last_sender && info.latest_event && info.latest_event->sender == *last_sender)
    carried_name = info.latest_event->sender_name;

  // Without a preview event, edits and redactions anywhere may change the latest event as it was.
  const std::size_t from = last_sender ? last : 0;
  auto& latest = info.latest_event;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const json& e = timeline[i];
    const std::string* type = string_at(e, "type");
    if (!type) continue;
    const bool preview = is_preview_event(e);
    if (bumps(e, *type, preview, own_user_id)) info.recency = std::max(info.recency, ts_of(e));
    if (i < from) {
      if (preview && carried_name)
        if (const std::string* sender = string_at(e, "sender"); sender && string_at(e, "event_id") && *sender != *last_sender)
          carried_name.reset();
      continue;
    }
    if (last_sender && i == last) {
      auto known = known_member_name(update, info, *last_sender);
      latest = store::LatestEvent{*string_at(e, "event_id"), *last_sender,
                                  known ? std::move(*known) : std::move(carried_name), ts_of(e),
                                  store::event_text(store::preview_event(e))};
    } else if (latest && is_edit(e)) {
      // An edit of the latest event by its sender shows its new content in the preview.
      const json* rel = relation_of(e);
      const std::string* target = string_at(*rel, "event_id");
      const std::string* sender = string_at(e, "sender");
      auto nc = content_of(e).find("m.new_content");
      if (target && *target == latest->event_id && sender && *sender == latest->sender &&
          nc != content_of(e).end() && nc->is_object()) {
        json edited = latest->event();
        edited["content"] = *nc;
        latest->event_text = store::event_text(edited);
      }
    } else if (latest && *type == "m.room.redaction") {
      const std::string* target = string_at(e, "redacts");
      if (!target) target = string_at(content_of(e), "redacts");
      if (target && *target == latest->event_id) {
        json redacted = latest->event();
        redacted["content"] = json::object();
        redacted["unsigned"]["redacted_because"] = json::object();
        latest->event_text = store::event_text(redacted);
      }
    }
  }
}

// What the push rules of the room are checked against. The power levels (for "@room") are known
// here only when the response carries them; without them that condition does not hold.
struct CountContext {
  const push::Ruleset* rules = nullptr;
  push::PushContext push;
  room::PowerLevels levels;
};

CountContext count_context(const RoomInfo& info, const RoomInput& input, std::string_view own_user_id) {
  CountContext c;
  c.rules = input.push_rules;
  c.push.room_id = info.room_id;
  c.push.own_user_id = std::string(own_user_id);
  c.push.own_display_name = info.own_display_name;
  c.push.member_count = info.joined_count.value_or(0);
  if (const RoomUpdate* update = input.update) {
    // The power levels read only these two events (the last of each, as the required state
    // follows the timeline), which are read where they are.
    const json* create = nullptr;
    const json* levels = nullptr;
    for (const auto* list : {&update->timeline, &update->required_state})
      for (const json& e : *list)
        if (is_state_event(e) && string_at(e, "state_key")->empty()) {
          const std::string& type = *string_at(e, "type");
          if (type == "m.room.power_levels")
            levels = &e;
          else if (type == "m.room.create")
            create = &e;
        }
    if (levels) {
      c.levels = room::power_levels(create, levels);
      c.push.power_levels = &c.levels;
    }
  }
  return c;
}

// The counts over `events` after the read position (or the user's own latest event among them).
room::UnreadCounts counts_after(const std::vector<json>& events, const std::optional<std::string>& read_up_to,
                                const CountContext& context) {
  static const push::Ruleset no_rules;
  return room::unread_counts(events, read_up_to, context.rules ? *context.rules : no_rules, context.push);
}

void set_counts(RoomInfo& info, const room::UnreadCounts& counts) {
  info.unread_messages = counts.messages;
  info.notification_count = counts.notifications;
  info.highlight_count = counts.mentions;
}

// New events add to the counts; an own event among them means the user read the room up to it.
void count_unread(RoomInfo& info, const std::vector<json>& new_events, const CountContext& context,
                  std::string_view own_user_id) {
  const bool own_event = std::any_of(new_events.begin(), new_events.end(), [&](const json& e) {
    const std::string* sender = string_at(e, "sender");
    return sender && *sender == own_user_id;
  });
  const room::UnreadCounts added = counts_after(new_events, std::nullopt, context);
  if (own_event) {
    set_counts(info, added);
  } else {
    info.unread_messages += added.messages;
    info.notification_count += added.notifications;
    info.highlight_count += added.mentions;
  }
}

// The own read receipt: what came after the event it names is unread. A receipt for an event
// outside the timeline of a room's first response lies before that timeline and changes nothing;
// in a later response it names something seen before, which the user has now read up to.
void follow_receipt(RoomInfo& info, const json& receipt, const RoomUpdate* update, const CountContext& context,
                    std::string_view own_user_id) {
  std::optional<std::string> read_up_to;
  for (const auto& [event_id, by_type] : content_of(receipt).items()) {
    if (!by_type.is_object()) continue;
    for (const char* t : {"m.read", "m.read.private"})
      if (auto it = by_type.find(t); it != by_type.end() && it->is_object() && it->contains(own_user_id))
        read_up_to = event_id;
  }
  if (!read_up_to) return;
  const bool in_timeline = update && std::any_of(update->timeline.begin(), update->timeline.end(), [&](const json& e) {
                             const std::string* id = string_at(e, "event_id");
                             return id && *id == *read_up_to;
                           });
  if (in_timeline)
    set_counts(info, counts_after(update->timeline, read_up_to, context));
  else if (!(update && update->initial.value_or(false)))
    set_counts(info, {});
}

void follow_account_data(RoomInfo& info, const std::vector<json>& events) {
  for (const json& e : events) {
    const std::string* type = string_at(e, "type");
    if (!type) continue;
    const json& content = content_of(e);
    if (*type == "m.tag") {
      info.tags.clear();
      if (auto it = content.find("tags"); it != content.end() && it->is_object())
        for (const auto& [tag, value] : it->items()) info.tags.push_back(tag);
      std::sort(info.tags.begin(), info.tags.end());
    } else if (*type == "m.marked_unread" || *type == "com.famedly.marked_unread") {
      auto it = content.find("unread");
      info.marked_unread = it != content.end() && it->is_boolean() && it->get<bool>();
    }
  }
}

}  // namespace

bool is_preview_event(const json& event) {
  const std::string* type = string_at(event, "type");
  if (!type || string_at(event, "state_key")) return false;
  static const char* const types[] = {
      "m.room.message",  "m.room.encrypted", "m.sticker",    "m.poll.start", "org.matrix.msc3381.poll.start",
      "m.call.invite",   "m.call.notify",    "org.matrix.msc4075.call.notify",
  };
  if (std::none_of(std::begin(types), std::end(types), [&](const char* t) { return *type == t; })) return false;
  return !is_edit(event);
}

void note_state_event(RoomInfo& info, const json& event, std::string_view own_user_id) {
  const std::string& type = *string_at(event, "type");
  const std::string& state_key = *string_at(event, "state_key");
  const json& content = content_of(event);
  if (type == "m.room.encryption") {
    if (string_at(content, "algorithm")) info.encrypted = true;  // never turned off again
  } else if (type == "m.room.create") {
    if (auto t = string_at(content, "type"))
      info.room_type = *t;
    else
      info.room_type.reset();
  } else if (type == "m.room.tombstone") {
    info.successor = non_empty_string(content, "replacement_room");
  } else if (type == "m.room.member" && state_key == own_user_id) {
    if (auto m = string_at(content, "membership"))
      if (auto ms = store::membership_from_event_value(*m)) info.membership = *ms;
    info.own_display_name = non_empty_string(content, "displayname");
  } else if (type == "m.room.name") {
    info.name = non_empty_string(content, "name");
  } else if (type == "m.room.topic") {
    if (auto t = string_at(content, "topic"))
      info.topic = *t;
    else
      info.topic.reset();
  } else if (type == "m.room.avatar") {
    info.avatar = non_empty_string(content, "url");
  } else if (type == "m.room.canonical_alias") {
    info.canonical_alias = non_empty_string(content, "alias");
  } else if (type == "m.space.parent") {
    set_link(info.parents, state_key, content);
  } else if (type == "m.space.child") {
    set_link(info.children, state_key, content);
  } else if (is_call_member_type(type)) {
    auto& m = info.call_members;
    auto it = std::lower_bound(m.begin(), m.end(), state_key);
    const bool present = it != m.end() && *it == state_key;
    if (call_membership_live(content) && !present)
      m.insert(it, state_key);
    else if (!call_membership_live(content) && present)
      m.erase(it);
  }
}

std::set<std::string> direct_room_ids(const json& content) {
  std::set<std::string> out;
  if (!content.is_object()) return out;
  for (const auto& [user, rooms] : content.items())
    if (rooms.is_array())
      for (const json& r : rooms)
        if (r.is_string()) out.insert(r.get<std::string>());
  return out;
}

RoomInfo next_room_record(const RoomInfo& before, bool known, const RoomInput& input, std::string_view own_user_id,
                          const std::optional<std::set<std::string>>& direct_rooms) {
  RoomInfo info = before;
  if (const RoomUpdate* room = input.update) {
    info.room_id = room->room_id;
    if (room->invite_state) {
      for (const json& e : *room->invite_state)
        if (is_state_event(e)) note_state_event(info, e, own_user_id);
      // The invitation itself is the room's latest event until the user answers it.
      for (const json& e : *room->invite_state) {
        const std::string* key = string_at(e, "state_key");
        if (string_at(e, "type") && *string_at(e, "type") == "m.room.member" && key && *key == own_user_id) {
          const std::string* sender = string_at(e, "sender");
          info.latest_event =
              store::LatestEvent{"", sender ? *sender : "", {}, ts_of(e), store::event_text(store::preview_event(e))};
          info.recency = std::max(info.recency, ts_of(e));
        }
      }
    } else if (!known || before.membership == Membership::invited) {
      // In the list without invite state: the user is in the room unless its own member event
      // below says otherwise.
      info.membership = Membership::joined;
      if (before.membership == Membership::invited) info.latest_event.reset();
    }
    // Timeline state is older than or equal to the required state (the state at the timeline's
    // end), so it goes first and the required state wins where both name the same key.
    for (const json& e : room->timeline)
      if (is_state_event(e)) note_state_event(info, e, own_user_id);
    for (const json& e : room->required_state)
      if (is_state_event(e)) note_state_event(info, e, own_user_id);
    if (room->invite_state) info.membership = Membership::invited;  // the stripped own member event may lag

    if (room->name) info.name = room->name;
    if (room->avatar) info.avatar = *room->avatar;
    if (room->is_dm) info.is_dm = *room->is_dm;
    if (room->heroes) info.heroes = *room->heroes;
    if (room->joined_count) info.joined_count = room->joined_count;
    if (room->invited_count) info.invited_count = room->invited_count;
    if (room->bump_stamp) info.bump_stamp = room->bump_stamp;
    follow_timeline(info, *room, own_user_id);
  }
  // Counted here rather than taken from the server, which may not count at all.
  if (input.new_events || input.receipt) {
    const CountContext context = count_context(info, input, own_user_id);
    if (input.new_events) count_unread(info, *input.new_events, context, own_user_id);
    if (input.receipt) follow_receipt(info, *input.receipt, input.update, context, own_user_id);
  }
  if (input.account_data) follow_account_data(info, *input.account_data);
  if (direct_rooms) info.direct = direct_rooms->count(info.room_id) > 0;
  return info;
}

}  // namespace matrix::sync
