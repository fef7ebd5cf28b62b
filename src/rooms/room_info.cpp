/*
 * Gathers what the page shows about one room and writes it as a single JSON object. cmd_room_info
 * does the waiting: it finds the room, then reads its encryption, the account data and the stored
 * state, and puts them into a RoomDetailsSources. room_details_json then works from that struct
 * alone, without any request. Missing sources lead to defaults such as false, null or zero, not to
 * a failed command.
 */
#include "src/rooms/room_info.hpp"

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"
#include "matrix/push/room_mode.hpp"
#include "matrix/room/actions.hpp"
#include "matrix/room/direct.hpp"
#include "matrix/room/display_name.hpp"
#include "matrix/room/members.hpp"
#include "matrix/room/permalink.hpp"
#include "matrix/room/properties.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "src/lib/results.hpp"
#include "src/media/media_key.hpp"
#include "src/rooms/lookup.hpp"
#include "src/rooms/room_fields.hpp"

namespace velto {
namespace {

using nlohmann::ordered_json;
using matrix::store::Membership;

using rooms::has_tag;
using rooms::or_null;

// The canonical alias, else the last alternative alias (neither with servers), else the room id
// with the servers that can route to it.
std::string details_permalink(const matrix::room::RoomState& state, const std::string& room_id,
                              const matrix::room::PowerLevels& levels) {
  if (auto alias = matrix::room::canonical_alias(state)) return matrix::room::room_permalink(*alias);
  // The list is checked for being empty before back() is taken from it.
  if (auto alt = matrix::room::alt_aliases(state); !alt.empty()) return matrix::room::room_permalink(alt.back());
  return matrix::room::room_permalink(room_id, matrix::room::route_servers(state, levels));
}

}  // namespace

ordered_json room_details_json(const RoomDetailsSources& s) {
  namespace room = matrix::room;
  // info, state and push_rules must be set, as they are dereferenced unchecked; m_direct may be
  // null and levels may be empty.
  const auto& info = *s.info;
  const auto& state = *s.state;
  const bool is_dm = info.direct || info.is_dm;
  // One-to-one for the default mode: fewer than three joined and invited members.
  const auto counts = room::member_counts(state, info);
  // Counts people and ignores is_dm: two active members give true, three give false, even in a
  // direct room.
  const bool one_to_one = counts.active() < 3;
  auto own_mode = matrix::push::user_defined_mode(*s.push_rules, info.room_id);
  auto default_mode = matrix::push::default_mode(*s.push_rules, s.encrypted, one_to_one);

  std::optional<std::string> dm_user;
  // A room can count as direct through its record while m_direct is missing or does not list it;
  // dmUser is then null.
  if (is_dm && s.m_direct) {
    auto targets = room::direct_targets(*s.m_direct, info.room_id);
    if (!targets.empty()) dm_user = targets.front();
  }
  auto name = room::display_name(state, info, s.own_user_id);

  ordered_json j;
  j["id"] = info.room_id;
  j["name"] = name ? room::to_text(*name) : std::string();
  j["topic"] = or_null(room::topic(state));
  j["avatar"] = or_null(avatar_media_key(room::avatar_url(state)));
  j["alias"] = or_null(room::canonical_alias(state));
  // An empty set of levels that stands in for the permalink alone; the permissions below use the
  // null pointer instead.
  static const room::PowerLevels no_levels;
  j["permalink"] = details_permalink(state, info.room_id, s.levels ? *s.levels : no_levels);
  j["encrypted"] = s.encrypted;
  j["isDm"] = is_dm;
  j["isPublic"] = room::is_public(state).value_or(false);
  j["isFavourite"] = has_tag(info, "m.favourite");
  j["isLowPriority"] = has_tag(info, "m.lowpriority");
  // "default" means the user has set no mode for this room; defaultMode then tells which one
  // applies.
  j["notificationMode"] = own_mode ? matrix::push::mode_word(*own_mode) : "default";
  j["defaultMode"] = matrix::push::mode_word(default_mode);
  j["joinedMembers"] = counts.joined;
  const auto& me = s.own_user_id;
  // Null when the levels are unknown. The checks below then short-circuit to false and ownPower is
  // 0, so the page is offered no action whose permission could not be read.
  const auto* l = s.levels ? &*s.levels : nullptr;
  j["canInvite"] = l && l->can_invite(me);
  j["canEdit"] = l && l->can_send_state(me, "m.room.name");
  j["canKick"] = l && l->can_kick(me);
  j["canBan"] = l && l->can_ban(me);
  j["canPin"] = l && l->can_send_state(me, "m.room.pinned_events");
  j["canRedactOthers"] = l && l->can_redact_others(me);
  j["ownPower"] = l ? l->user_level(me).shown() : 0;
  j["dmUser"] = or_null(dm_user);
  return j;
}

boost::asio::awaitable<std::string> cmd_room_info(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = RoomIdArgs::read(call);
  auto room = co_await find_room(*engine, args.room_id);
  const std::string own_user_id = room.client->user_id() ? room.client->user_id()->str() : std::string();

  // Everything below falls back to a default when it cannot be read; only the lookup fails.
  bool encrypted = false;
  try {
    encrypted = co_await matrix::room::is_encrypted(room.client, room.room_id);
  } catch (const std::exception&) {
  }
  std::optional<nlohmann::json> rules_content, m_direct;
  // Both reads share one try: if the first throws, m_direct stays empty too, while a failure of
  // the second keeps the rules already read.
  try {
    rules_content = co_await matrix::account::local_account_data(room.client, "m.push_rules");
    m_direct = co_await matrix::account::local_account_data(room.client, "m.direct");
  } catch (const std::exception&) {
  }
  const auto rules = matrix::push::ruleset_from_account_data(rules_content, own_user_id);

  std::vector<nlohmann::json> events;
  bool state_read = false;
  if (auto stores = room.client->extension<matrix::store::AccountStores>()) {
    auto state_store = stores->state;
    // For an invited room the stripped state is read in place of the full state.
    const bool invited = room.info.membership == Membership::invited;
    try {
      // Capturing by reference works because this frame, with invited, state_store and room in it,
      // stays suspended until the read is done.
      events = co_await runtime::blocking([&] {
        return invited ? state_store->stripped_state(room.room_id) : state_store->state_events(room.room_id);
      });
      // Reached only when the read did not throw, which separates an empty state from an unread
      // one. Levels are computed just for the former; otherwise they stay unset and every
      // permission comes out false.
      state_read = true;
    } catch (const std::exception&) {
    }
  }
  const matrix::room::RoomState state(events);

  RoomDetailsSources sources;
  sources.own_user_id = own_user_id;
  // sources points at locals of this coroutine, so it must not outlive them; room_details_json
  // uses it and returns before they go.
  sources.info = &room.info;
  sources.state = &state;
  sources.push_rules = &rules;
  if (state_read) sources.levels = matrix::room::power_levels(state);
  sources.encrypted = encrypted;
  sources.m_direct = m_direct ? &*m_direct : nullptr;
  co_return result_json(room_details_json(sources));
}

}  // namespace velto
