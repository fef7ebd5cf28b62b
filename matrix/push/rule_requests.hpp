#pragma once
// Sending push-rule changes: a room's own notification mode set or removed. The rules are read
// from the server first and the changes worked out by the room-mode model (room_mode.hpp); each
// accepted change is applied to the local copy ("m.push_rules" account data) at once. Changes run
// one at a time, so two quick changes never undo each other.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "matrix/push/room_mode.hpp"

namespace matrix {
class Client;
}

namespace matrix::push {

inline constexpr const char* push_rules_type = "m.push_rules";

// GET /pushrules/: the account's rules in the account data's form ({"global": {...}}).
boost::asio::awaitable<nlohmann::json> fetch_push_rules(Client& client);
// One request below /pushrules/.
boost::asio::awaitable<void> send_push_rule_request(Client& client, const PushRuleRequest& request);

// Gives the room `mode` as its own, or (nullopt) removes its own rules so the default applies.
boost::asio::awaitable<void> set_room_mode(std::shared_ptr<Client> client, std::string room_id,
                                           std::optional<RoomMode> mode);

}  // namespace matrix::push
