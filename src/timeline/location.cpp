/*
 * Posts a fixed position into an open view as an ordinary room message. The arguments are read
 * before the view is looked up, and nothing is sent until both have succeeded.
 */
#include "src/timeline/location.hpp"

#include "matrix/room/location_content.hpp"
#include "matrix/send/timeline_actions.hpp"
#include "src/lib/args.hpp"
#include "src/lib/results.hpp"
#include "src/timeline/views.hpp"

namespace velto {

runtime::awaitable<std::string> cmd_send_location(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto lat = read_number_arg(call.name, "lat", call.payload);
  auto lon = read_number_arg(call.name, "lon", call.payload);
  auto accuracy = read_optional_number_arg(call.name, "accuracy", call.payload);
  auto description = read_optional_string_arg(call.name, "description", call.payload);
  auto timeline = co_await find_view(*engine, std::move(view_id));
  // The URI and the readable body come from the same coordinates, so they agree on the position.
  // Accuracy goes only into the URI, while the description goes into both the body and the
  // content.
  const auto geo_uri = matrix::room::format_geo_uri(lat, lon, accuracy);
  const auto body = matrix::room::location_body(lat, lon, description);
  co_await matrix::send::send_event(timeline, "m.room.message",
                                    matrix::room::location_content(body, geo_uri, description));
  co_return result_json_null();
}

}  // namespace velto
