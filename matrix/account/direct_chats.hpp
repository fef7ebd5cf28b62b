#pragma once
// Direct chats: the account data "m.direct" maps each other user's id to the rooms that are
// direct chats with that user. Finding the direct chat with one user, creating a new encrypted
// one, and keeping the map when a room is created or forgotten.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace matrix {
class Client;
}

namespace matrix::account {

inline constexpr const char* direct_chats_type = "m.direct";

// `content` with `room_id` recorded under `user_id` (once).
nlohmann::json with_direct_room(const nlohmann::json& content, const std::string& user_id, const std::string& room_id);
// `content` without `room_id` under any user; nullopt when it was not listed.
std::optional<nlohmann::json> without_direct_room(const nlohmann::json& content, const std::string& room_id);

// A joined room that "m.direct" records as a direct chat with `user_id` alone; no request.
boost::asio::awaitable<std::optional<std::string>> find_direct_room(std::shared_ptr<Client> client,
                                                                    std::string user_id);
// Creates an encrypted direct chat with `user_id` invited and records it in "m.direct"; the new
// room's id. A failure to record it is logged: the room exists and is returned.
boost::asio::awaitable<std::string> create_direct_room(std::shared_ptr<Client> client, std::string user_id);
// Removes `room_id` from "m.direct"; writes nothing when it is not listed.
boost::asio::awaitable<void> remove_direct_room(std::shared_ptr<Client> client, std::string room_id);

}  // namespace matrix::account
