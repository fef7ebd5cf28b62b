#pragma once
// The account's list of ignored users (global account data "m.ignored_user_list", whose content
// maps each ignored user id to an empty object).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>



namespace matrix {
class Client;
}

namespace matrix::account {

inline constexpr const char* ignored_users_type = "m.ignored_user_list";

// The user ids of an "m.ignored_user_list" content, in the content's order.
std::vector<std::string> ignored_user_ids(const nlohmann::json& content);

// The client's current list (the local copy; empty when there is none).
boost::asio::awaitable<std::vector<std::string>> ignored_users(std::shared_ptr<Client> client);

// Adds `user` (a user id the caller has checked) to the list and writes the whole list, also when the user was on it already.
// Refuses the signed-in user's own id with "can't ignore the logged-in user".
boost::asio::awaitable<void> ignore_user(std::shared_ptr<Client> client, std::string user);
// Removes `user` and writes the list; writes nothing when the user is not on it.
boost::asio::awaitable<void> unignore_user(std::shared_ptr<Client> client, std::string user);

}  // namespace matrix::account
