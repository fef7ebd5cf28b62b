#pragma once
// The account data of the signed-in user: writing one global or per-room value, room tags, and
// read-modify-write changes of a whole global value (lists such as the ignored users or the
// direct chats). A whole-value change reads the server's value, writes the changed value and,
// once the server has accepted it, stores it as the local copy, all under one lock per type, so
// two quick changes of the same list never undo each other.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace matrix {
class Client;
}

namespace matrix::account {

// PUT /user/{userId}/account_data/{type}.
boost::asio::awaitable<void> put_account_data(Client& client, const std::string& type, const nlohmann::json& content);
// PUT /user/{userId}/rooms/{roomId}/account_data/{type}.
boost::asio::awaitable<void> put_room_account_data(Client& client, const std::string& room_id,
                                                   const std::string& type, const nlohmann::json& content);
// PUT and DELETE /user/{userId}/rooms/{roomId}/tags/{tag}.
boost::asio::awaitable<void> put_tag(Client& client, const std::string& room_id, const std::string& tag,
                                     const nlohmann::json& content);
boost::asio::awaitable<void> delete_tag(Client& client, const std::string& room_id, const std::string& tag);

// The local copy of a global value (as last received through sync or written by
// update_account_data); nullopt when there is none or the client has no stores.
boost::asio::awaitable<std::optional<nlohmann::json>> local_account_data(std::shared_ptr<Client> client,
                                                                         std::string type);
// The same for a room's value.
boost::asio::awaitable<std::optional<nlohmann::json>> local_room_account_data(std::shared_ptr<Client> client,
                                                                              std::string room_id, std::string type);

// GET /user/{userId}/account_data/{type}; nullopt when the account has none (404).
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_account_data(Client& client, const std::string& type);

// Changes the global value `type`: `change` gets the server's current value (an empty object
// when there is none) and returns the new value, or nullopt to write nothing. Changes of one type
// run one at a time. Returns whether anything was written.
using AccountDataChange = std::function<std::optional<nlohmann::json>(const nlohmann::json& current)>;
boost::asio::awaitable<bool> update_account_data(std::shared_ptr<Client> client, std::string type,
                                                 AccountDataChange change);

}  // namespace matrix::account
