#pragma once
// search_users and public_rooms: the server's user directory and public room directory.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/directory/directory.hpp"
#include "src/lib/commands.hpp"
#include "src/rooms/directory_entry.hpp"

namespace velto {

struct SearchUsersArgs {
  std::string term;
  static SearchUsersArgs read(const CommandCall& call);
};

struct PublicRoomsArgs {
  std::optional<std::string> server;
  std::optional<std::string> query;
  static PublicRoomsArgs read(const CommandCall& call);
};

// The server to ask: the trimmed text when it is a valid server name, else none (own server).
std::optional<std::string> directory_server(const std::optional<std::string>& server);
// The search term: the text as given when it holds anything but white space, else none.
std::optional<std::string> directory_search_term(const std::optional<std::string>& query);

// The hits as the page's JSON; with no hit, the typed term itself when it is a valid user id.
std::string user_search_result(const std::vector<matrix::directory::UserHit>& hits, std::string_view term);

// A public room as a directory entry; `joined`: the user is a joined member of it.
RoomDirectoryEntry directory_entry_from_public_room(const matrix::directory::PublicRoom& room, bool joined);

boost::asio::awaitable<std::string> cmd_search_users(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_public_rooms(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
