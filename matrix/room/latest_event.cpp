/*
 * Picks the event a room list previews by walking the timeline backwards to the newest one that
 * qualifies, then forwards from there to apply the redactions and edits that followed it. The
 * result converts to JSON and back so it can be stored. Invitations take a separate path that
 * reads the user's own member event. Everything works on the events and state passed in, without
 * any requests.
 */
#include "matrix/room/latest_event.hpp"

#include <array>

namespace matrix::room {
namespace {

using nlohmann::json;

// Matched as exact strings, so the stable and the unstable name of a type each need their own
// entry. A type missing here is never previewed.
constexpr std::array latest_types = {
    "m.room.message",
    "m.sticker",
    "m.room.encrypted",
    "m.poll.start",
    "org.matrix.msc3381.poll.start",
    "m.call.invite",
    "m.call.notify",
    "org.matrix.msc4075.call.notify",
    "m.rtc.notification",
    "org.matrix.msc4075.rtc.notification",
    "m.beacon_info",
    "org.matrix.msc3672.beacon_info",
};

// Gives 0 instead of throwing when the timestamp is missing, negative or not an integer. Unsigned
// values are read as such, so those above the signed range survive; a signed -5 becomes 0.
std::uint64_t ts_of(const json& e) {
  auto it = e.find("origin_server_ts");
  if (it == e.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Catches an event that arrives already redacted, when the redaction itself may not be among the
// events.
bool has_redacted_because(const json& e) {
  auto u = e.find("unsigned");
  return u != e.end() && u->is_object() && u->contains("redacted_because");
}

// The pointer refers into `event` and is valid only as long as that object lives unchanged.
const json* relation(const json& event) {
  auto content = event.find("content");
  if (content == event.end() || !content->is_object()) return nullptr;
  auto rel = content->find("m.relates_to");
  return rel != content->end() && rel->is_object() ? &*rel : nullptr;
}

}  // namespace

void to_json(json& j, const LatestEvent& e) {
  j = {{"event", e.event}, {"event_id", e.event_id}, {"sender", e.sender},   {"ts", e.ts},
       {"is_own", e.is_own}, {"edited", e.edited},     {"redacted", e.redacted}};
  // Optional parts are left out when unset, so that reading back gives nullopt and not an empty
  // string.
  if (e.sender_profile) {
    json p = {{"user_id", e.sender_profile->user_id}, {"membership", store::to_string(e.sender_profile->membership)}};
    if (e.sender_profile->display_name) p["display_name"] = *e.sender_profile->display_name;
    if (e.sender_profile->avatar_url) p["avatar_url"] = *e.sender_profile->avatar_url;
    j["sender_profile"] = std::move(p);
  }
}

void from_json(const json& j, LatestEvent& e) {
  // Clears whatever a reused object held, such as a profile the new JSON does not have. The keys
  // read with at() are required, and a missing one throws.
  e = LatestEvent{};
  e.event = j.at("event");
  e.event_id = j.at("event_id").get<std::string>();
  e.sender = j.at("sender").get<std::string>();
  e.ts = j.at("ts").get<std::uint64_t>();
  e.is_own = j.at("is_own").get<bool>();
  e.edited = j.at("edited").get<bool>();
  e.redacted = j.at("redacted").get<bool>();
  if (auto p = j.find("sender_profile"); p != j.end() && p->is_object()) {
    Member m;
    m.user_id = p->at("user_id").get<std::string>();
    const std::string membership = p->at("membership").get<std::string>();
    // Compares against the same to_string that wrote the value, so the two directions cannot drift
    // apart. An unknown string leaves the member's default membership.
    for (Membership candidate : {Membership::joined, Membership::left, Membership::invited, Membership::knocked,
                                 Membership::banned})
      if (membership == store::to_string(candidate)) m.membership = candidate;
    if (const std::string* n = string_field(&*p, "display_name")) m.display_name = *n;
    if (const std::string* a = string_field(&*p, "avatar_url")) m.avatar_url = *a;
    e.sender_profile = std::move(m);
  }
}

bool can_be_latest_event(const json& event) {
  const std::string* type = string_field(&event, "type");
  if (!type) return false;
  // An encrypted reaction keeps its relation in the clear: it is still a reaction.
  const std::string* rel_type = string_field(relation(event), "rel_type");
  if (rel_type && *rel_type == "m.annotation") return false;
  for (const char* t : latest_types)
    if (*type == t) return true;
  return false;
}

std::optional<std::string> redacted_event_id(const json& redaction) {
  if (const std::string* id = string_field(&redaction, "redacts")) return *id;
  auto content = redaction.find("content");
  if (content != redaction.end())
    if (const std::string* id = string_field(&*content, "redacts")) return *id;
  return std::nullopt;
}

std::optional<std::string> replaced_event_id(const json& event) {
  const json* rel = relation(event);
  const std::string* type = string_field(rel, "rel_type");
  const std::string* target = string_field(rel, "event_id");
  if (!type || *type != "m.replace" || !target) return std::nullopt;
  return *target;
}

std::optional<LatestEvent> latest_event(const std::vector<json>& events, const RoomState& state,
                                        std::string_view own_user_id) {
  // The test comes before the decrement: three events are visited as 2, 1, 0, and an empty list
  // ends at once without the unsigned index wrapping.
  for (std::size_t i = events.size(); i-- > 0;) {
    const json& e = events[i];
    if (!can_be_latest_event(e) || replaced_event_id(e)) continue;
    const std::string* event_id = string_field(&e, "event_id");
    const std::string* sender = string_field(&e, "sender");
    // Without an id, later edits and redactions could not be matched, and without a sender no edit
    // could be checked, so an older event is tried instead.
    if (!event_id || !sender) continue;

    LatestEvent out;
    out.event = e;
    out.event_id = *event_id;
    out.sender = *sender;
    out.ts = ts_of(e);
    out.is_own = *sender == own_user_id;
    out.redacted = has_redacted_because(e);
    // Later events can only redact or edit it; an edit counts only from the original sender.
    const json* new_content = nullptr;
    // Stops at the first matching redaction, since no later edit can bring the content back.
    for (std::size_t k = i + 1; k < events.size() && !out.redacted; ++k) {
      const json& later = events[k];
      const std::string* later_type = string_field(&later, "type");
      if (later_type && *later_type == "m.room.redaction") {
        if (redacted_event_id(later) == *event_id) out.redacted = true;
        continue;
      }
      // An event that is not an edit gives nullopt, which is unequal to any id and so is skipped
      // here.
      if (replaced_event_id(later) != *event_id) continue;
      const std::string* editor = string_field(&later, "sender");
      if (!editor || *editor != *sender) continue;
      // at() cannot throw here: replaced_event_id has already found a relation inside this
      // content.
      auto nc = later.at("content").find("m.new_content");
      // Each valid edit overrides the one before, so the last in the list wins. An edit without an
      // object here leaves the earlier one in force.
      if (nc != later.at("content").end() && nc->is_object()) new_content = &*nc;
    }
    // Redaction is tested first: an event both edited and redacted loses its content and is not
    // marked as edited.
    if (out.redacted) {
      out.event["content"] = json::object();
    } else if (new_content) {
      out.event["content"] = *new_content;
      out.edited = true;
    }
    out.sender_profile = member(state, *sender);
    return out;
  }
  return std::nullopt;
}

std::optional<LatestInvite> latest_invite(const RoomState& invite_state, std::string_view own_user_id) {
  const json* event = invite_state.event("m.room.member", own_user_id);
  if (!event) return std::nullopt;
  const std::string* membership = string_field(invite_state.content("m.room.member", own_user_id), "membership");
  if (!membership || *membership != "invite") return std::nullopt;
  // An invitation without a readable sender or time is still returned, with no inviter or a time
  // of 0.
  LatestInvite out;
  if (const std::string* sender = string_field(event, "sender")) out.inviter = *sender;
  out.ts = ts_of(*event);
  return out;
}

}  // namespace matrix::room
