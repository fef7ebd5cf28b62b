#pragma once
// Writing the account's push rules (scope "global"): adding or replacing a user-defined rule,
// deleting one, and switching a rule on or off or changing its actions.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace matrix {
class Client;
}

namespace matrix::push {

// PUT /pushrules/global/{kind}/{ruleId}; `body` holds the rule's actions and, by kind,
// conditions or pattern. `before`/`after` place it among the user-defined rules of its kind.
boost::asio::awaitable<void> put_push_rule(Client& client, const std::string& kind, const std::string& rule_id,
                                           const nlohmann::json& body,
                                           const std::optional<std::string>& before = std::nullopt,
                                           const std::optional<std::string>& after = std::nullopt);
// DELETE /pushrules/global/{kind}/{ruleId}.
boost::asio::awaitable<void> delete_push_rule(Client& client, const std::string& kind, const std::string& rule_id);
// PUT /pushrules/global/{kind}/{ruleId}/enabled.
boost::asio::awaitable<void> set_push_rule_enabled(Client& client, const std::string& kind,
                                                   const std::string& rule_id, bool enabled);
// PUT /pushrules/global/{kind}/{ruleId}/actions.
boost::asio::awaitable<void> set_push_rule_actions(Client& client, const std::string& kind,
                                                   const std::string& rule_id, const nlohmann::json& actions);

}  // namespace matrix::push
