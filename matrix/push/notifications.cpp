/*
 * Runs a room's events through the push rules one by one and keeps those that notify, in input
 * order, each paired with its actions.
 */
#include "matrix/push/notifications.hpp"

namespace matrix::push {

std::vector<Notification> notifying_events(const std::vector<nlohmann::json>& events, const Ruleset& rules,
                                           const PushContext& context) {
  std::vector<Notification> out;
  for (const nlohmann::json& event : events) {
    Actions actions = evaluate(rules, event, context).actions;
    if (actions.notify) out.push_back(Notification{std::move(actions), event});
  }
  return out;
}

}  // namespace matrix::push
