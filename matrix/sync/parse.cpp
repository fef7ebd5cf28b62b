/*
 * Turns the JSON body of a sync reply into a SyncResponse, throwing MalformedResponse when the
 * position is missing or a checked field has the wrong type. The small readers at the top treat a
 * missing key and a null alike, and put the path they are given into the error text.
 * parse_sync_response owns the body and walks it in order: position, lists, rooms, extensions.
 * Events are moved out of that body rather than copied, so each part of it can be read for events
 * only once. One unusable event is dropped without failing the rest.
 */
#include <fmt/format.h>

#include "matrix/core/json.hpp"
#include "matrix/sync/response.hpp"
#include "runtime/log.hpp"

namespace matrix::sync {
namespace {

using nlohmann::json;

// The pointer aims into obj, so it holds only while obj lives and the entry is not removed.
// Callers must check it for nullptr before use.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Callers run this before any key lookup, because the readers below assume that they are handed an
// object.
const json& need_object(const json& v, const std::string& what) {
  if (!v.is_object()) throw MalformedResponse(what + " is not an object");
  return v;
}

json& need_object_mut(json& v, const std::string& what) {
  if (!v.is_object()) throw MalformedResponse(what + " is not an object");
  return v;
}

std::optional<std::string> opt_string(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw MalformedResponse(fmt::format("{}.{} is not a string", where, key));
  return v->get<std::string>();
}

// The JSON parser stores 5 as unsigned, but a value built in code from a plain int is signed, so a
// signed 5 is accepted too. -1 and 1.5 both throw.
std::optional<std::uint64_t> opt_count(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned()) {
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    throw MalformedResponse(fmt::format("{}.{} is not a count", where, key));
  }
  return v->get<std::uint64_t>();
}

std::optional<bool> opt_bool(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw MalformedResponse(fmt::format("{}.{} is not a boolean", where, key));
  return v->get<bool>();
}

// An event worth keeping: an object, not nested too deep (see max_event_depth).
bool usable_event(const json& e, std::string_view where) {
  if (!e.is_object()) return false;
  if (core::json_depth(e, max_event_depth) <= max_event_depth) return true;
  VLOG_WARN("matrix::sync", "dropped an event in {} nested deeper than {} levels", where, max_event_depth);
  return false;
}

// An array of events, moved out of the body; unusable entries are dropped.
std::vector<json> events(json& obj, const char* key, const std::string& where) {
  std::vector<json> out;
  // member() returns a pointer to const, through which the std::move below would silently copy, so
  // the lookup is done here on the mutable object.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw MalformedResponse(fmt::format("{}.{} is not a list", where, key));
  out.reserve(it->size());
  for (json& e : *it)
    if (usable_event(e, where)) out.push_back(std::move(e));
  return out;
}

// Entries that are not strings are skipped, while a value that is not a list throws. A missing key
// gives an empty vector, so a caller that must tell the two apart checks member() first.
std::vector<std::string> strings(const json& obj, const char* key, const std::string& where) {
  std::vector<std::string> out;
  const json* v = member(obj, key);
  if (!v) return out;
  if (!v->is_array()) throw MalformedResponse(fmt::format("{}.{} is not a list", where, key));
  for (const json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Takes r as mutable because events() empties its event lists. Any throw from here ends the parse
// of the whole response, not just of this room.
RoomUpdate parse_room(const std::string& room_id, json& r) {
  const std::string where = "rooms[" + room_id + "]";
  need_object(r, where);
  RoomUpdate u;
  u.room_id = room_id;
  u.name = opt_string(r, "name", where);
  // This bypasses member() because null has its own meaning here: a missing key leaves u.avatar
  // untouched, while an explicit null assigns an empty optional to it.
  if (auto it = r.find("avatar"); it != r.end()) {
    if (it->is_null())
      u.avatar = std::optional<std::string>();
    else if (it->is_string())
      u.avatar = it->get<std::string>();
    else
      throw MalformedResponse(where + ".avatar is not a string");
  }
  u.initial = opt_bool(r, "initial", where);
  u.is_dm = opt_bool(r, "is_dm", where);
  // The check keeps a missing invite_state distinct from an empty list, since events() returns an
  // empty vector for both.
  if (member(r, "invite_state")) u.invite_state = events(r, "invite_state", where);
  u.required_state = events(r, "required_state", where);
  u.timeline = events(r, "timeline", where);
  u.prev_batch = opt_string(r, "prev_batch", where);
  // The one flag here with a default: missing or null counts as false.
  u.limited = opt_bool(r, "limited", where).value_or(false);
  u.joined_count = opt_count(r, "joined_count", where);
  u.invited_count = opt_count(r, "invited_count", where);
  u.notification_count = opt_count(r, "notification_count", where);
  u.highlight_count = opt_count(r, "highlight_count", where);
  u.num_live = opt_count(r, "num_live", where);
  u.bump_stamp = opt_count(r, "bump_stamp", where);
  // u.heroes is assigned only when the key is present, so "heroes": [] yields an empty list and a
  // missing key leaves the field alone.
  if (const json* heroes = member(r, "heroes")) {
    if (!heroes->is_array()) throw MalformedResponse(where + ".heroes is not a list");
    const std::string heroes_where = where + ".heroes";
    std::vector<store::Hero> hs;
    hs.reserve(heroes->size());
    for (const json& h : *heroes) {
      if (!h.is_object()) continue;
      auto id = opt_string(h, "user_id", heroes_where);
      // A hero without a user_id is skipped, but a user_id of the wrong type has already thrown in
      // opt_string.
      if (!id) continue;
      hs.push_back({std::move(*id), opt_string(h, "displayname", heroes_where), opt_string(h, "avatar_url", heroes_where)});
    }
    u.heroes = std::move(hs);
  }
  return u;
}

// An ephemeral or account-data map: room id -> one event, or room id -> list of events.
json* extension_rooms(json& ext, const std::string& where) {
  auto it = ext.find("rooms");
  if (it == ext.end() || it->is_null()) return nullptr;
  need_object(*it, where + ".rooms");
  return &*it;
}

}  // namespace

SyncResponse parse_sync_response(json body) {
  need_object(body, "the response");
  SyncResponse out;
  auto pos = opt_string(body, "pos", "response");
  // Checked before anything else is read, so a body without a usable position never yields a
  // partial result.
  if (!pos || pos->empty()) throw MalformedResponse("it has no position");
  out.pos = *pos;

  // A list that is not an object, or has no count, simply gets no entry in list_counts. A count of
  // the wrong type still throws.
  if (const json* lists = member(body, "lists")) {
    need_object(*lists, "lists");
    for (const auto& [name, list] : lists->items())
      if (list.is_object())
        if (auto count = opt_count(list, "count", "lists." + name)) out.list_counts[name] = *count;
  }
  if (const json* rooms = member(body, "rooms")) {
    need_object(*rooms, "rooms");
    out.rooms.reserve(rooms->size());
    // The body is looked up again to get mutable rooms. operator[] would insert a null for a
    // missing key, but the member() check above rules that out.
    for (auto& [room_id, room] : body["rooms"].items()) out.rooms.push_back(parse_room(room_id, room));
  }

  if (!member(body, "extensions")) return out;
  json& ext_obj = need_object_mut(body["extensions"], "extensions");
  json* ext = &ext_obj;

  if (member(*ext, "to_device")) {
    json* td = &(*ext)["to_device"];
    need_object(*td, "extensions.to_device");
    out.to_device_next_batch = opt_string(*td, "next_batch", "extensions.to_device");
    out.to_device_events = events(*td, "events", "extensions.to_device");
  }
  if (const json* e2ee = member(*ext, "e2ee")) {
    need_object(*e2ee, "extensions.e2ee");
    if (const json* dl = member(*e2ee, "device_lists")) {
      need_object(*dl, "extensions.e2ee.device_lists");
      out.device_lists.changed = strings(*dl, "changed", "device_lists");
      out.device_lists.left = strings(*dl, "left", "device_lists");
    }
    // Unlike opt_count, a bad entry here is skipped and the others are kept: {"a": 50, "b": "x"}
    // gives only a = 50. An empty object still assigns an empty map, which differs from the field
    // being absent.
    if (const json* otk = member(*e2ee, "device_one_time_keys_count")) {
      need_object(*otk, "extensions.e2ee.device_one_time_keys_count");
      std::map<std::string, std::uint64_t> counts;
      for (const auto& [alg, n] : otk->items())
        if (n.is_number_integer() && n.get<std::int64_t>() >= 0) counts[alg] = n.get<std::uint64_t>();
      out.one_time_key_counts = std::move(counts);
    }
    // Assigned only when present, so an empty list from the server stays distinguishable from no
    // list at all.
    if (member(*e2ee, "device_unused_fallback_key_types"))
      out.unused_fallback_key_types = strings(*e2ee, "device_unused_fallback_key_types", "extensions.e2ee");
  }
  if (member(*ext, "account_data")) {
    json* ad = &(*ext)["account_data"];
    need_object(*ad, "extensions.account_data");
    out.global_account_data = events(*ad, "global", "extensions.account_data");
    if (json* rooms = extension_rooms(*ad, "extensions.account_data"))
      for (auto& [room_id, list] : rooms->items()) {
        // Here each room maps to a list of events, so another type throws, while a bad event
        // inside the list is only dropped.
        if (!list.is_array()) throw MalformedResponse("extensions.account_data.rooms[" + room_id + "] is not a list");
        auto& dest = out.room_account_data[room_id];
        dest.reserve(list.size());
        for (json& e : list)
          if (usable_event(e, "extensions.account_data")) dest.push_back(std::move(e));
      }
  }
  // Both maps have the same shape, one event per room, so a single loop fills them through
  // pointers into out. An entry that is not an object is dropped by usable_event, not thrown on.
  for (auto [name, dest] : {std::pair{"receipts", &out.receipts}, std::pair{"typing", &out.typing}}) {
    if (!member(*ext, name)) continue;
    json& e = (*ext)[name];
    std::string where = std::string("extensions.") + name;
    need_object(e, where);
    if (json* rooms = extension_rooms(e, where))
      for (auto& [room_id, event] : rooms->items())
        if (usable_event(event, where)) (*dest)[room_id] = std::move(event);
  }
  return out;
}

}  // namespace matrix::sync
