/*
 * Runs live location shares, one timer task per room asking the server to end the share when its
 * minutes are over. Starting sends the share first, then spawns the timer and files its handle in
 * the session's live_location_map under the room id. Stopping, and stop_live_shares at sign-out,
 * take handles out of that map, abort them and send the stop themselves. Coroutines share the map,
 * so it is touched only under its mutex, and server requests are made outside the lock.
 */
#include "src/timeline/live_location.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "matrix/client.hpp"
#include "matrix/room/live_location.hpp"
#include "matrix/room/location_content.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

namespace {

constexpr std::string_view kTarget = "velto::live_location";
constexpr const char* kDescription = "Live location";

// Ends the share when its time is up. The outcome is not reported: the page stops sharing by its
// own clock, and a share whose time has passed is no longer live anyway.
runtime::awaitable<void> end_live_location_after(std::shared_ptr<matrix::Client> client, std::string room_id,
                                                 std::chrono::minutes duration) {
  // The steady clock ignores changes to the system time, so the wait lasts the full duration
  // counted from here.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
  try {
    co_await matrix::room::stop_live_location_share(std::move(client), std::move(room_id));
  } catch (const std::exception&) {
  }
}

}  // namespace

runtime::awaitable<void> stop_live_shares(EngineSession& session) {
  // The handles move into a local map so that the lock is released before the first request and a
  // slow server holds up no one else. The clear is needed because a moved-from map has no
  // guaranteed contents.
  std::unordered_map<std::string, runtime::TaskHandle> shares;
  {
    auto guard = co_await session.live_location_map.mutex.lock();
    shares = std::move(session.live_location_map.value);
    session.live_location_map.value.clear();
  }
  for (auto& [room_id, timer] : shares) {
    // A timer that has run has already asked for its share's end.
    if (timer.finished() || !session.client) continue;
    // Aborted first, so that a timer still waiting does not send a second stop. The try sits
    // inside the loop so that one failing room does not keep the others from being stopped.
    timer.abort();
    try {
      co_await matrix::room::stop_live_location_share(session.client, room_id);
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "the live location share in {} could not be stopped before signing out: {}", room_id,
                e.what());
    }
  }
}

runtime::awaitable<std::string> cmd_start_live_location(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto minutes = read_integer_arg<std::uint64_t>(call.name, "minutes", call.payload);
  auto room = co_await find_room(*engine, room_id);
  // Refused before anything is sent: the bound keeps both products below far from overflowing.
  auto duration = matrix::room::live_share_duration(minutes);
  // The length goes out in milliseconds: 15 minutes becomes 900000. If this throws, no timer has
  // been spawned and the map is unchanged.
  co_await matrix::room::start_live_location_share(room.client, room.room_id, minutes * 60000, kDescription);
  auto session = co_await current_session(*engine);
  auto timer = runtime::spawn(end_live_location_after(room.client, room.room_id, duration));
  // Holds the timer of an earlier share in this room, which would otherwise end the new one early:
  // with two 60-minute starts 10 minutes apart, it would fire 50 minutes into the second. Without
  // an earlier share, the slot is new and an empty handle comes out.
  runtime::TaskHandle replaced;
  {
    auto guard = co_await session->live_location_map.mutex.lock();
    auto& slot = session->live_location_map.value[room_id];
    replaced = std::exchange(slot, std::move(timer));
  }
  replaced.abort();
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_update_live_location(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto lat = read_number_arg(call.name, "lat", call.payload);
  auto lon = read_number_arg(call.name, "lon", call.payload);
  auto accuracy = read_optional_number_arg(call.name, "accuracy", call.payload);
  auto room = co_await find_room(*engine, room_id);
  co_await matrix::room::send_location_beacon(room.client, room.room_id,
                                              matrix::room::format_geo_uri(lat, lon, accuracy));
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_stop_live_location(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto room = co_await find_room(*engine, room_id);
  {
    auto session = co_await current_session(*engine);
    runtime::TaskHandle timer;
    {
      auto guard = co_await session->live_location_map.mutex.lock();
      auto& map = session->live_location_map.value;
      // A room without an entry leaves the handle empty, and the stop request below is sent all
      // the same.
      if (auto it = map.find(room_id); it != map.end()) {
        timer = std::move(it->second);
        map.erase(it);
      }
    }
    timer.abort();
  }
  co_await matrix::room::stop_live_location_share(room.client, room.room_id);
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_live_location_rooms(std::shared_ptr<Engine> engine, CommandCall) {
  auto session = co_await current_session(*engine);
  std::vector<std::string> rooms;
  {
    auto guard = co_await session->live_location_map.mutex.lock();
    for (const auto& [room_id, timer] : session->live_location_map.value) rooms.push_back(room_id);
  }
  co_return result_json_string_list(rooms);
}

}  // namespace velto
