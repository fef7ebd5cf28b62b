/*
 * Checks which events notify under each room mode and with the account's notifications switched
 * off. Helpers build events, rulesets and a room context; `run` reduces the resulting
 * notifications to event id and highlight flag, and one table compares these, order included, with
 * what each case expects.
 */
#include "matrix/push/notifications.hpp"

#include <gtest/gtest.h>

#include "matrix/push/room_mode.hpp"

namespace matrix::push {
namespace {

using nlohmann::json;

const std::string me = "@alice:example.org";
const std::string room_id = "!room:example.org";

// Entries of `extra` are merged into the content at its top level and replace a key of the same
// name.
json message(const std::string& id, const std::string& body, json extra = json::object()) {
  json content = {{"msgtype", "m.text"}, {"body", body}};
  content.update(extra);
  return {{"type", "m.room.message"}, {"sender", "@bob:example.org"}, {"event_id", id}, {"content", content}};
}

json undecryptable(const std::string& id) {
  return {{"type", "m.room.encrypted"},
          {"sender", "@bob:example.org"},
          {"event_id", id},
          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "s"}}}};
}

json reaction(const std::string& id) {
  return {{"type", "m.reaction"},
          {"sender", "@bob:example.org"},
          {"event_id", id},
          {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$1"}, {"key", "👍"}}}}}};
}

Ruleset with_mode(std::optional<RoomMode> mode) {
  Ruleset rules = server_default_ruleset(me);
  // The requests are computed once, from the still unmodified defaults, before the loop applies
  // the first of them to the same ruleset.
  if (mode)
    for (const PushRuleRequest& r : set_room_mode_requests(rules, room_id, *mode)) apply(rules, r);
  return rules;
}

Ruleset switched_off() {
  Ruleset rules = server_default_ruleset(me);
  for (PushRule& r : rules.override_rules)
    if (r.rule_id == ".m.rule.master") r.enabled = true;
  return rules;
}

// The room id has to be the one `with_mode` writes rules for; with another, the mode's rule would
// not match and the defaults would decide.
PushContext context(std::uint64_t members) {
  PushContext c;
  c.room_id = room_id;
  c.own_user_id = me;
  c.own_display_name = "Alice";
  c.member_count = members;
  return c;
}

struct Notified {
  std::string event_id;
  bool highlight;
  friend bool operator==(const Notified&, const Notified&) = default;
};

std::vector<Notified> run(const std::vector<json>& events, const Ruleset& rules, const PushContext& c) {
  std::vector<Notified> out;
  for (const Notification& n : notifying_events(events, rules, c))
    out.push_back({n.event["event_id"].get<std::string>(), n.actions.highlight});
  return out;
}

TEST(NotifyingEvents, FollowTheRoomModeAndTheAccountRules) {
  const json mention = message("$mention", "look", {{"m.mentions", {{"user_ids", {me}}}}});
  const std::vector<json> events{message("$plain", "hello"), mention, undecryptable("$utd"), reaction("$react")};
  struct Case {
    const char* what;
    Ruleset rules;
    std::uint64_t members;
    std::vector<Notified> expected;
  };
  // Every case sees the same four events. The reaction is expected nowhere, and the undecryptable
  // event notifies wherever plain messages do but drops out under mentions only.
  const Case cases[] = {
      {"group room, default mode", with_mode(std::nullopt), 5,
       {{"$plain", false}, {"$mention", true}, {"$utd", false}}},
      {"direct chat, default mode", with_mode(std::nullopt), 2,
       {{"$plain", false}, {"$mention", true}, {"$utd", false}}},
      {"all messages", with_mode(RoomMode::all_messages), 5, {{"$plain", false}, {"$mention", true}, {"$utd", false}}},
      {"mentions only", with_mode(RoomMode::mentions_and_keywords), 5, {{"$mention", true}}},
      {"muted", with_mode(RoomMode::mute), 5, {}},
      {"notifications switched off for the account", switched_off(), 5, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(events, c.rules, context(c.members)), c.expected) << c.what;
}

}  // namespace
}  // namespace matrix::push
