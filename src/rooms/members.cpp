/*
 * Builds the member list of a room by combining three sources: the ignored users, the member
 * events fetched for the room, and the state the client has stored. Stored and fetched events go
 * into one RoomState, from which both the power levels and the members are read. Each joined or
 * invited member becomes a MemberEntry, and members_json sorts and writes them.
 */
#include "src/rooms/members.hpp"

#include <glib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "matrix/account/ignored_users.hpp"
#include "matrix/client.hpp"
#include "matrix/room/members.hpp"
#include "matrix/room/power_levels.hpp"
#include "matrix/room/requests.hpp"
#include "matrix/room/state.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "src/lib/results.hpp"
#include "src/media/media_key.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {
namespace {

// GLib allocates the result, so it is copied and then freed; g_free accepts null.
std::string unicode_lower(const std::string& text) {
  gchar* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : text;
  g_free(lowered);
  return out;
}

}  // namespace

// The results are string literals, which lets MemberEntry keep its role as a bare pointer.
const char* member_role(std::int64_t power, bool unlimited) {
  if (unlimited || power >= 100) return "admin";
  if (power >= 50) return "moderator";
  return "member";
}

bool compare_members(const MemberEntry& a, const MemberEntry& b) {
  // The shown figure decides, so an unlimited member, at 1000, comes after one whose power is
  // 1001.
  if (a.power != b.power) return a.power > b.power;
  return unicode_lower(a.name) < unicode_lower(b.name);
}

std::string members_json(std::vector<MemberEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), compare_members);
  auto array = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output.
    nlohmann::ordered_json j;
    j["userId"] = e.user_id;
    j["name"] = e.name;
    j["avatar"] = e.avatar ? nlohmann::ordered_json(*e.avatar) : nullptr;
    j["power"] = e.power;
    j["role"] = e.role;
    j["membership"] = e.membership;
    j["ignored"] = e.ignored;
    array.push_back(std::move(j));
  }
  return result_json(array);
}

boost::asio::awaitable<std::string> cmd_members(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = RoomIdArgs::read(call);
  auto room = co_await find_room(*engine, args.room_id);
  auto ignored = co_await matrix::account::ignored_users(room.client);
  auto member_events = co_await matrix::room::fetch_members(*room.client, room.room_id);

  // Power levels come from the room's state as the client holds it.
  std::vector<nlohmann::json> state_events;
  if (auto stores = room.client->extension<matrix::store::AccountStores>()) {
    auto* state = stores->state.get();
    const std::string* id = &room.room_id;
    // The lambda holds raw pointers into stores and room; both stay in this coroutine's frame
    // until the await is over.
    state_events = co_await runtime::blocking([state, id] { return state->state_events(*id); });
  }
  matrix::room::RoomState state(state_events);
  // Fetched member events go in after the stored state and before the levels and members are read
  // from it.
  for (const auto& event : member_events) state.put(event);
  const auto levels = matrix::room::power_levels(state);

  std::vector<MemberEntry> entries;
  for (const auto& member : matrix::room::members(state)) {
    if (member.membership != matrix::store::Membership::joined &&
        member.membership != matrix::store::Membership::invited)
      continue;
    const auto level = levels.user_level(member.user_id);
    MemberEntry entry;
    entry.user_id = member.user_id;
    // For "@alice:x.org" the colon is at 6, so five characters from index 1 give "alice"; without
    // a colon the rest of the id is taken.
    auto localpart = member.user_id.substr(1, member.user_id.find(':') - 1);
    entry.name = member.display_name.value_or(localpart);
    entry.avatar = avatar_media_key(member.avatar_url);
    entry.power = level.shown();
    entry.role = member_role(entry.power, level.is_unlimited());
    entry.membership = member.membership == matrix::store::Membership::joined ? "join" : "invite";
    entry.ignored = std::find(ignored.begin(), ignored.end(), member.user_id) != ignored.end();
    entries.push_back(std::move(entry));
  }
  co_return members_json(std::move(entries));
}

}  // namespace velto
