/*
 * Adds a user to the account's ignore list, removes one, or returns the list. One command covers
 * both changes, with its flag choosing the direction, and answers null. The list itself is held by
 * the account calls, so nothing is kept here.
 */
#include "src/rooms/ignored.hpp"

#include "matrix/account/ignored_users.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {

SetIgnoredArgs SetIgnoredArgs::read(const CommandCall& call) {
  auto user_id = read_string_arg(call.name, "userId", call.payload);
  return {std::move(user_id), read_bool_arg(call.name, "ignored", call.payload)};
}

boost::asio::awaitable<std::string> cmd_set_ignored(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = SetIgnoredArgs::read(call);
  auto client = co_await current_client(*engine);
  // The id is not trimmed, unlike in start_dm: a leading blank fails the sigil check before the
  // list is touched.
  auto user_id = rooms::check_user_id(args.user_id);
  if (args.ignored)
    co_await matrix::account::ignore_user(client, std::move(user_id));
  else
    co_await matrix::account::unignore_user(client, std::move(user_id));
  co_return result_json_null();
}

boost::asio::awaitable<std::string> cmd_ignored_users(std::shared_ptr<Engine> engine, CommandCall) {
  auto client = co_await current_client(*engine);
  auto users = co_await matrix::account::ignored_users(client);
  co_return result_json_string_list(users);
}

}  // namespace velto
