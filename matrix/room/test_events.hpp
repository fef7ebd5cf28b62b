/*
 * Builds events as JSON literals, so a test spells out only what it is about. member_event goes
 * through state_event; the rest take their event id from the caller. Timestamps are fixed rather
 * than read from a clock, which keeps results repeatable.
 */
#pragma once
// Small builders of client-format events for the room model's tests.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace matrix::room::test {

using nlohmann::json;

// The event id is derived: type "m.room.topic" with an empty state key gives "$m.room.topic". Two
// events of the same type and state key therefore share an id.
inline json state_event(const std::string& type, const std::string& state_key, json content,
                        const std::string& sender = "@creator:example.org") {
  return {{"type", type}, {"state_key", state_key}, {"sender", sender}, {"content", std::move(content)},
          {"event_id", "$" + type + state_key}, {"origin_server_ts", 1}};
}

// The user is also the sender, so a ban or kick by someone else needs state_event with its own
// sender.
inline json member_event(const std::string& user, const std::string& membership, const std::string& name = "") {
  json content = {{"membership", membership}};
  if (!name.empty()) content["displayname"] = name;
  return state_event("m.room.member", user, std::move(content), user);
}

inline json message_event(const std::string& id, const std::string& sender, const std::string& body,
                          std::uint64_t ts = 1000) {
  return {{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", ts},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// The new text appears twice: for "hi", `body` is the fallback "* hi" and `m.new_content` holds
// plain "hi".
inline json edit_event(const std::string& id, const std::string& sender, const std::string& target,
                       const std::string& new_body) {
  return {{"type", "m.room.message"},
          {"event_id", id},
          {"sender", sender},
          {"origin_server_ts", 2000},
          {"content",
           {{"msgtype", "m.text"},
            {"body", "* " + new_body},
            {"m.new_content", {{"msgtype", "m.text"}, {"body", new_body}}},
            {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}}}};
}

inline json reaction_event(const std::string& id, const std::string& sender, const std::string& target) {
  return {{"type", "m.reaction"}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", 3000},
          {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "👍"}}}}}};
}

// The target is in the top-level `redacts`, and the content stays empty.
inline json redaction_event(const std::string& id, const std::string& sender, const std::string& target) {
  return {{"type", "m.room.redaction"}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", 4000},
          {"redacts", target}, {"content", json::object()}};
}

}  // namespace matrix::room::test
