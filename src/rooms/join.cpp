/*
 * Joins a room from whatever the user pasted. The target is trimmed, reduced to its room part if
 * it is a permalink, and checked; the via list is filtered apart from it. Only then is the join
 * requested, and the page gets the resulting room id.
 */
#include "src/rooms/join.hpp"

#include "matrix/room/requests.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/media/media_request.hpp"
#include "src/model/text.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {

std::string decode_link_component(std::string_view text) {
  // The form parser splits at "=" and "&". A name put in front makes the whole text a value, so
  // "a=b" survives as "a=b".
  std::string form = "x=";
  for (char c : text) {
    if (c == '+')
      form += "%2B";
    else
      form += c;
  }
  auto pairs = parse_form_urlencoded(form);
  return pairs.empty() ? std::string() : pairs.front().second;
}

std::string join_target(std::string_view target) {
  auto text = text::trim(target);
  if (text.size() >= room_permalink_prefix.size() && text.substr(0, room_permalink_prefix.size()) == room_permalink_prefix) {
    auto room_part = text.substr(room_permalink_prefix.size());
    // The query is cut before decoding, so an escaped question mark stays in the room part.
    // Without a "?" the whole text is kept.
    room_part = room_part.substr(0, room_part.find('?'));
    return rooms::check_room_id_or_alias(decode_link_component(room_part));
  }
  return rooms::check_room_id_or_alias(text);
}

std::vector<std::string> join_servers(const std::vector<std::string>& via) {
  std::vector<std::string> servers;
  for (const auto& server : via)
    if (rooms::is_server_name(server)) servers.push_back(server);
  return servers;
}

JoinRoomArgs JoinRoomArgs::read(const CommandCall& call) {
  return {read_string_arg(call.name, "target", call.payload), read_string_list_arg(call.name, "via", call.payload)};
}

boost::asio::awaitable<std::string> cmd_join_room(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = JoinRoomArgs::read(call);
  auto client = co_await current_client(*engine);
  auto target = join_target(args.target);
  const auto servers = join_servers(args.via);
  auto room_id = co_await matrix::room::join_room(*client, target, servers);
  co_return result_json(nlohmann::json(room_id));
}

}  // namespace velto
