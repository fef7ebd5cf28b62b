#pragma once
// room_info: one room's details for the room information panel: its texts, flags, notification
// modes, member count and what the signed-in user may do in it by the room's power levels. Worked
// out afresh on every call from the client's view of the room; nothing is kept.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "matrix/push/rules.hpp"
#include "matrix/room/power_levels.hpp"
#include "matrix/room/state.hpp"
#include "matrix/store/state_store.hpp"
#include "src/lib/commands.hpp"

namespace velto {

// What the record is made of, gathered by the command.
struct RoomDetailsSources {
  std::string own_user_id;
  const matrix::store::RoomInfo* info = nullptr;
  const matrix::room::RoomState* state = nullptr;  // the room's state (stripped state for an invitation)
  const matrix::push::Ruleset* push_rules = nullptr;
  // nullopt when the power levels could not be read: no rights, own power 0.
  std::optional<matrix::room::PowerLevels> levels;
  bool encrypted = false;                       // the room's encryption state (false when unknown)
  const nlohmann::json* m_direct = nullptr;     // the account's "m.direct", when it has one
};

// The RoomDetails record, all 22 keys in their fixed order.
nlohmann::ordered_json room_details_json(const RoomDetailsSources& sources);

boost::asio::awaitable<std::string> cmd_room_info(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
