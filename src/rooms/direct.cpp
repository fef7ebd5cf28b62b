/*
 * Answers with the id of a direct chat with one user. A room found by the first call is returned
 * at once, so a new one is created only when none exists.
 */
#include "src/rooms/direct.hpp"

#include "matrix/account/direct_chats.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/model/text.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {

StartDmArgs StartDmArgs::read(const CommandCall& call) { return {read_string_arg(call.name, "userId", call.payload)}; }

boost::asio::awaitable<std::string> cmd_start_dm(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = StartDmArgs::read(call);
  auto client = co_await current_client(*engine);
  // Checked before any room is looked up or created; a malformed id throws IdentifierError here.
  // Blanks around the id are accepted.
  auto user_id = rooms::check_user_id(text::trim(args.user_id));
  auto existing = co_await matrix::account::find_direct_room(client, user_id);
  if (existing) co_return result_json(nlohmann::json(*existing));
  auto created = co_await matrix::account::create_direct_room(client, user_id);
  co_return result_json(nlohmann::json(created));
}

}  // namespace velto
