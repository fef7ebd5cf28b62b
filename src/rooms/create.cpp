/*
 * Creates a room from a page command and optionally links it into a space. The arguments are read
 * first, then turned into a request by creation_request, and the room is made before the parent is
 * looked at. From that point a failure cannot undo the room, so the steps after it log the new
 * room's id. The command returns that id as JSON.
 */
#include "src/rooms/create.hpp"

#include "matrix/spaces/space_service.hpp"

#include "runtime/log.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {
namespace {
constexpr std::string_view kLog = "rooms::create";
}

CreateRoomArgs CreateRoomArgs::read(const CommandCall& call) {
  const auto& c = call.name;
  const auto& p = call.payload;
  CreateRoomArgs args;
  args.name = read_string_arg(c, "name", p);
  args.topic = read_optional_string_arg(c, "topic", p);
  args.is_public = read_bool_arg(c, "public", p);
  args.alias = read_optional_string_arg(c, "alias", p);
  args.encrypted = read_bool_arg(c, "encrypted", p);
  args.parent = read_optional_string_arg(c, "parent", p);
  return args;
}

// For example, "##den:example.org" gives "den", and "den" is returned as it is. Text that is empty
// or only "#" gives an empty string.
std::string alias_localpart(std::string_view alias) {
  auto start = alias.find_first_not_of('#');
  if (start == std::string_view::npos) return "";
  auto rest = alias.substr(start);
  return std::string(rest.substr(0, rest.find(':')));
}

matrix::room::CreateRoomRequest creation_request(const CreateRoomArgs& args) {
  matrix::room::CreateRoomRequest request;
  request.name = args.name;
  // An empty topic is treated like an absent one, so the request leaves it out.
  if (args.topic && !args.topic->empty()) request.topic = *args.topic;
  request.visibility = args.is_public ? "public" : "private";
  request.preset = args.is_public ? "public_chat" : "private_chat";
  if (args.alias && !args.alias->empty()) request.room_alias_name = alias_localpart(*args.alias);
  // Asking for encryption has no effect on a public room; the request is built without it and no
  // error is raised.
  if (args.encrypted && !args.is_public) request.initial_state.push_back(matrix::room::encryption_initial_state());
  return request;
}

boost::asio::awaitable<std::string> cmd_create_room(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = CreateRoomArgs::read(call);
  auto client = co_await current_client(*engine);
  const auto request = creation_request(args);
  auto room_id = co_await matrix::room::create_room(*client, request);
  if (args.parent) {
    // The room exists from here on, whatever happens to the space link; say so in the log when
    // the command still has to report a failure.
    try {
      auto session = co_await current_session(*engine);
      // A malformed parent id is noticed only here, after creation, and fails the command. A
      // refused link below is only logged, and the command still succeeds.
      auto parent = rooms::check_room_id(*args.parent);
      // A failed link is not the command's failure: the room exists either way.
      try {
        co_await session->space_service->add_child_to_space(room_id, std::string(parent));
      } catch (const std::exception& e) {
        VLOG_WARN(kLog, "room {} was created but not added to the space {}: {}", room_id, parent, e.what());
      }
    } catch (const std::exception& e) {
      VLOG_WARN(kLog, "room {} was created, but it cannot be added to the space: {}", room_id, e.what());
      // Rethrown so that the caller learns of the failure; the log line above is what records the
      // id of the room that now exists.
      throw;
    }
  }
  co_return result_json(nlohmann::json(room_id));
}

}  // namespace velto
