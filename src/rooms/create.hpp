#pragma once
// create_room: a new public or private room, encrypted when private and asked for, with an
// optional address, and added to a parent space when one is given.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/room/requests.hpp"
#include "src/lib/commands.hpp"

namespace velto {

struct CreateRoomArgs {
  std::string name;
  std::optional<std::string> topic;
  bool is_public = false;
  std::optional<std::string> alias;
  bool encrypted = false;
  std::optional<std::string> parent;
  static CreateRoomArgs read(const CommandCall& call);
};

// The alias localpart: every leading "#" removed, then cut before the first ":".
std::string alias_localpart(std::string_view alias);

// The creation request for these arguments (never a space, never encrypted when public).
matrix::room::CreateRoomRequest creation_request(const CreateRoomArgs& args);

boost::asio::awaitable<std::string> cmd_create_room(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
