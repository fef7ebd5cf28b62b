#pragma once
// Which synced events notify: a room's new events are checked against the account's push rules,
// and those whose actions say "notify" become notifications for the handlers registered on the
// client (matrix/push/notification_service.hpp). What a handler shows, if anything, is its own
// decision.
#include <nlohmann/json.hpp>

#include <vector>

#include "matrix/push/evaluator.hpp"
#include "matrix/push/rules.hpp"

namespace matrix::push {

// One event the push rules notify for.
struct Notification {
  Actions actions;
  nlohmann::json event;  // the room event as synced, decrypted when it could be
};

// The notifications among a room's new timeline events (oldest first, decrypted where possible),
// in their order, by `rules` in the room's `context`.
std::vector<Notification> notifying_events(const std::vector<nlohmann::json>& events, const Ruleset& rules,
                                           const PushContext& context);

}  // namespace matrix::push
