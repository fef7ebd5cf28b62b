#pragma once
// The client-server requests about one room: creating, joining, leaving and forgetting it,
// changing other members' membership, its state events and its member list. Each is one
// request with its path built from segments (every identifier percent-encoded by the HTTP
// layer); a refusal is the server's matrix::Error.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "matrix/core/error.hpp"
#include "matrix/store/state_store.hpp"

namespace matrix {
class Client;
}

namespace matrix::room {

// The fields of POST /createRoom that we send; an unset field is left out of the body.
struct CreateRoomRequest {
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> visibility;  // "public" or "private"
  std::optional<std::string> preset;      // "public_chat", "private_chat", "trusted_private_chat"
  std::optional<std::string> room_alias_name;
  std::vector<std::string> invite;
  bool is_direct = false;
  std::vector<nlohmann::json> initial_state;  // full state events: type, state_key, content
};

nlohmann::json to_json(const CreateRoomRequest& request);

// The initial state event that makes a new room encrypted from its creation (a week or 100
// messages per session).
nlohmann::json encryption_initial_state();

// The user's membership in a room does not allow the operation. what(): "wrong room state:
// expected: <states>, got: <state>" with the states named "Joined", "Left", "Invited", "Knocked"
// and "Banned".
class WrongRoomState : public Error {
 public:
  WrongRoomState(std::string_view expected, store::Membership got);
};

// "Joined", "Left", "Invited", "Knocked", "Banned".
const char* membership_name(store::Membership m);

// POST /createRoom; the new room's id.
boost::asio::awaitable<std::string> create_room(Client& client, const CreateRoomRequest& request);
// POST /join/{roomIdOrAlias} through the given servers; the joined room's id.
boost::asio::awaitable<std::string> join_room(Client& client, const std::string& id_or_alias,
                                              const std::vector<std::string>& servers);
// POST /rooms/{roomId}/leave.
boost::asio::awaitable<void> leave_room(Client& client, const std::string& room_id);
// POST /rooms/{roomId}/forget.
boost::asio::awaitable<void> forget_room(Client& client, const std::string& room_id);
// POST /rooms/{roomId}/invite.
boost::asio::awaitable<void> invite_user(Client& client, const std::string& room_id, const std::string& user_id);
// POST /rooms/{roomId}/kick and /ban; the reason only when given (an empty one included).
boost::asio::awaitable<void> kick_user(Client& client, const std::string& room_id, const std::string& user_id,
                                       const std::optional<std::string>& reason);
boost::asio::awaitable<void> ban_user(Client& client, const std::string& room_id, const std::string& user_id,
                                      const std::optional<std::string>& reason);

// PUT /rooms/{roomId}/state/{type}/{stateKey}; the new event's id.
boost::asio::awaitable<std::string> send_state_event(Client& client, const std::string& room_id,
                                                     const std::string& type, const std::string& state_key,
                                                     const nlohmann::json& content);
// GET of one state event's content; nullopt when the room has none (404).
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_state_event(Client& client, const std::string& room_id,
                                                                        const std::string& type,
                                                                        const std::string& state_key);
// GET /rooms/{roomId}/members: the room's m.room.member events (every membership).
boost::asio::awaitable<std::vector<nlohmann::json>> fetch_members(Client& client, const std::string& room_id);

}  // namespace matrix::room
