/*
 * Reads and changes a room's pinned events and builds links to single events. Each command first
 * looks the room up and then works with the client and room id from that lookup, not with the
 * page's raw argument. An event id from the page goes through EventId::parse before it is used.
 * Only the link needs the stored room state, from which it takes the servers to name as routes
 * into the room.
 */
#include "src/timeline/pins.hpp"

#include <nlohmann/json.hpp>

#include "matrix/client.hpp"
#include "matrix/core/ids.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/room/permalink.hpp"
#include "matrix/timeline/permalink.hpp"
#include "matrix/timeline/pins.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

namespace tl = matrix::timeline;

runtime::awaitable<std::string> cmd_pinned_ids(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto room = co_await find_room(*engine, room_id);
  co_return result_json_string_list(co_await tl::pinned_event_ids(room.client, room.room_id));
}

runtime::awaitable<std::string> cmd_set_pinned(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto event_id = read_string_arg(call.name, "eventId", call.payload);
  auto pinned = read_bool_arg(call.name, "pinned", call.payload);
  auto room = co_await find_room(*engine, room_id);
  auto event = matrix::core::EventId::parse(event_id);
  co_await tl::set_pinned(room.client, room.room_id, event.str(), pinned);
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_permalink(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto event_id = read_string_arg(call.name, "eventId", call.payload);
  auto room = co_await find_room(*engine, room_id);
  auto event = matrix::core::EventId::parse(event_id);
  auto stores = room.client->extension<matrix::store::AccountStores>();
  // The stores are an extension that a client may lack, so both pointers are checked before the
  // read below dereferences them.
  if (!stores || !stores->state) throw std::runtime_error("the client has no stores");
  // The lambda refers to locals of this coroutine, which stay in its frame while it waits for the
  // read.
  auto state = co_await runtime::blocking([&] { return stores->state->state_events(room.room_id); });
  const matrix::room::RoomState room_state(state);
  auto vias = matrix::room::route_servers(room_state, matrix::room::power_levels(room_state));
  co_return result_json(nlohmann::json(tl::event_permalink(room.room_id, event.str(), vias)));
}

}  // namespace velto
