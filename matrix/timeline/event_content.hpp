#pragma once
// Reading room events for the timeline: what an event shows on its own (its content as an item
// kind) and what it says about another event (its relation). Aggregation happens elsewhere.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "matrix/timeline/item.hpp"

namespace matrix::timeline {

using nlohmann::json;

// The relation an event's "m.relates_to" declares.
struct Relation {
  std::string rel_type;  // "m.replace", "m.annotation", "m.thread", "m.reference", or empty
  std::string event_id;  // the related event; empty when there is none
  std::optional<std::string> key;  // the reaction key of an annotation
  std::optional<std::string> in_reply_to;
  bool is_falling_back = false;  // a thread event whose m.in_reply_to is only the fallback
};

Relation relation_of(const json& content);

// Event types grouped by what the timeline does with them; both the stable and the unstable names
// of the poll and live-location types count.
bool is_poll_start(std::string_view type);
bool is_poll_response(std::string_view type);
bool is_poll_end(std::string_view type);
bool is_beacon_info(std::string_view type);
bool is_beacon(std::string_view type);

// The message type of an m.room.message content (or of an edit's m.new_content).
MessageType parse_message_type(const json& content);

// The poll a poll-start content describes; nullopt when it has no question or answers.
std::optional<Poll> parse_poll_start(const json& content);

// The beacon_info content of a live-location share.
BeaconInfo parse_beacon_info(const json& content);
// The location a beacon event reports; nullopt without a location URI.
std::optional<BeaconLocation> parse_beacon(const json& content, Timestamp origin_server_ts);

// The item content an event shows by itself (its kind, reply target and thread), without
// aggregations. Message-like events with a content that cannot be read give
// FailedToParseMessageLike; state events that cannot be read FailedToParseState.
TimelineItemContent parse_event_content(const json& event);

// True when the event has been redacted by the server (it carries unsigned.redacted_because).
bool is_server_redacted(const json& event);

}  // namespace matrix::timeline
