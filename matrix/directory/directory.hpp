#pragma once
// The server's directories: the user directory search and the public room list.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace matrix {
class Client;
}

namespace matrix::directory {

struct UserHit {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

// POST /user_directory/search with the term as given. Entries without a user id are skipped.
boost::asio::awaitable<std::vector<UserHit>> search_users(Client& client, std::string term, int limit);

struct PublicRoom {
  std::string room_id;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> avatar_url;
  std::optional<std::string> canonical_alias;
  std::optional<std::string> room_type;
  std::uint64_t joined_members = 0;
};

// POST /publicRooms: the first page of `server`'s directory (the homeserver's own without one),
// filtered by `search_term` when given.
boost::asio::awaitable<std::vector<PublicRoom>> public_rooms(Client& client, std::optional<std::string> server,
                                                             std::optional<std::string> search_term, int limit);

}  // namespace matrix::directory
