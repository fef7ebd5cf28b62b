#include "matrix/push/rule_requests.hpp"

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"
#include "matrix/core/api.hpp"
#include "matrix/push/rules.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"

namespace matrix::push {

boost::asio::awaitable<nlohmann::json> fetch_push_rules(Client& client) {
  core::ApiRequest request;
  request.path = {"_matrix", "client", "v3", "pushrules", ""};
  co_return co_await client.request(std::move(request));
}

boost::asio::awaitable<void> send_push_rule_request(Client& client, const PushRuleRequest& rule) {
  core::ApiRequest request;
  request.method = rule.method == PushRuleRequest::Method::remove ? core::Method::delete_ : core::Method::put;
  request.path = {"_matrix", "client", "v3", "pushrules"};
  for (auto& segment : rule.path_segments()) request.path.push_back(std::move(segment));
  if (rule.body) request.body = *rule.body;
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> set_room_mode(std::shared_ptr<Client> client, std::string room_id,
                                           std::optional<RoomMode> mode) {
  auto own = client->user_id();
  if (!own) throw Error(Error::Kind::state, "the client is not signed in");
  auto lock = account::account_data_lock(*client, push_rules_type);
  auto guard = co_await lock->lock();
  auto answer = co_await fetch_push_rules(*client);
  Ruleset rules = ruleset_from_account_data(answer, own->str());
  const auto requests =
      mode ? set_room_mode_requests(rules, room_id, *mode) : remove_room_mode_requests(rules, room_id);
  // Each accepted change goes into the local copy at once, so a failure half-way leaves it as the
  // server has it.
  auto stores = client->extension<store::AccountStores>();
  for (const auto& request : requests) {
    co_await send_push_rule_request(*client, request);
    apply(rules, request);
    if (stores) {
      const nlohmann::json content = to_json(rules);
      auto* state = stores->state.get();
      const nlohmann::json* c = &content;
      co_await runtime::blocking([state, c] { state->put_account_data("", push_rules_type, *c); });
    }
  }
}

}  // namespace matrix::push
