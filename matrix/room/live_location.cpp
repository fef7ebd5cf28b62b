/*
 * Starts, feeds and stops the user's live location share in a room, built around one beacon-info
 * state event keyed by the user's id. Starting sends that event and records it in the local store;
 * sending a position reads it back, checks that the share still runs and refers to its event id;
 * stopping sends the same content with "live" turned off. A share must therefore be started before
 * the other two calls, which otherwise throw a state error. All three first require the user to be
 * joined to the room.
 */
#include "matrix/room/live_location.hpp"

#include <fmt/format.h>

#include "matrix/client.hpp"
#include "matrix/core/error.hpp"
#include "matrix/room/actions.hpp"
#include "matrix/room/location_content.hpp"
#include "matrix/room/requests.hpp"
#include "matrix/room/send.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"

namespace matrix::room {

using nlohmann::json;
namespace net = boost::asio;

namespace {

// Uses the wall clock, because the value goes into events and is later compared with start times
// read back from them.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Error no_share() { return Error(Error::Kind::state, "no live location share in this room"); }
Error ended() { return Error(Error::Kind::state, "the live location share in this room has ended"); }

// Throws instead of returning null, so callers can use the result unchecked.
std::shared_ptr<store::StateStore> state_store(const Client& client) {
  auto stores = client.extension<store::AccountStores>();
  if (!stores || !stores->state) throw Error(Error::Kind::state, "the client has no stores");
  return stores->state;
}

std::string own_user_id(const Client& client) {
  auto user = client.user_id();
  if (!user) throw Error(Error::Kind::state, "not signed in");
  return user->str();
}

// The user's beacon-info state event in the room, as the client knows it.
net::awaitable<std::optional<json>> own_beacon_info(const std::shared_ptr<Client>& client, const std::string& room_id) {
  auto state = state_store(*client);
  auto user = own_user_id(*client);
  // Capturing by reference works because the coroutine's frame keeps these locals alive until the
  // awaited call is done.
  co_return co_await runtime::blocking(
      [&] { return state->state_event(room_id, std::string(kBeaconInfoType), user); });
}

// Sends the beacon-info and records it at once, so a position sent right after a start (before
// sync has brought the event back) refers to it.
net::awaitable<void> put_beacon_info(const std::shared_ptr<Client>& client, const std::string& room_id,
                                     const json& content) {
  auto user = own_user_id(*client);
  const std::string type(kBeaconInfoType);
  // Sending comes first: it yields the event id to record, and if it throws, the store is not left
  // with a share the server never accepted.
  auto event_id = co_await send_state_event(*client, room_id, type, user, content);
  // Built by hand in the shape of a received event. Its timestamp is this machine's clock, not the
  // server's.
  json event{{"type", type},         {"state_key", user}, {"sender", user},
             {"event_id", event_id}, {"content", content}, {"origin_server_ts", now_ms()}};
  auto state = state_store(*client);
  co_await runtime::blocking([&] { state->put_state_event(room_id, event); });
}

}  // namespace

// The limit is checked on the unsigned value before the cast, so a huge number is refused and
// cannot turn into a negative duration.
std::chrono::minutes live_share_duration(std::uint64_t minutes) {
  if (minutes > kMaxLiveShareMinutes)
    throw Error(Error::Kind::invalid,
                fmt::format("a live location can be shared for at most a week ({} minutes)", kMaxLiveShareMinutes));
  return std::chrono::minutes(static_cast<std::chrono::minutes::rep>(minutes));
}

// `timeout_ms` is a length counted from `now_ms`, not a point in time; beacon_info_is_live reads
// the two together.
json beacon_info_content(std::string_view description, std::uint64_t timeout_ms, std::uint64_t now_ms, bool live) {
  return {{"description", description},
          {"live", live},
          {"timeout", timeout_ms},
          {"org.matrix.msc3488.ts", now_ms},
          {"org.matrix.msc3488.asset", {{"type", kSelfAsset}}}};
}

// The reference to the beacon-info's event id is what ties a position to its share.
json beacon_content(const EventId& beacon_info, std::string_view geo_uri, std::uint64_t now_ms) {
  return {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", beacon_info.str()}}},
          {"org.matrix.msc3488.location", {{"uri", geo_uri}}},
          {"org.matrix.msc3488.ts", now_ms}};
}

bool beacon_info_is_live(const json& content, std::uint64_t now) {
  if (!content.is_object() || content.value("live", false) != true) return false;
  auto ts = content.find("org.matrix.msc3488.ts");
  auto timeout = content.find("timeout");
  // Without a readable start and length the end cannot be worked out, so the share counts as not
  // live. A negative number is not unsigned and fails here too.
  if (ts == content.end() || !ts->is_number_unsigned() || timeout == content.end() || !timeout->is_number_unsigned())
    return false;
  // With a start of 1000 and a length of 500 the share is live at 1499 and over at 1500. A start
  // still ahead of `now`, as when clocks differ, counts as live, and testing that first keeps the
  // subtraction from going below zero.
  auto start = ts->get<std::uint64_t>();
  auto length = timeout->get<std::uint64_t>();
  // Compared without adding, so a huge timeout cannot wrap around.
  return now < start || now - start < length;
}

net::awaitable<void> start_live_location_share(std::shared_ptr<Client> client, std::string room_id,
                                               std::uint64_t timeout_ms, std::string description) {
  co_await require_joined(client, room_id);
  co_await put_beacon_info(client, room_id, beacon_info_content(description, timeout_ms, now_ms(), true));
}

net::awaitable<void> send_location_beacon(std::shared_ptr<Client> client, std::string room_id, std::string geo_uri) {
  co_await require_joined(client, room_id);
  auto info = co_await own_beacon_info(client, room_id);
  // An event without a usable id counts as no share, since a position would have nothing to refer
  // to.
  if (!info || !info->contains("event_id") || !(*info)["event_id"].is_string()) throw no_share();
  if (!beacon_info_is_live(info->value("content", json::object()), now_ms()))
    throw ended();
  auto beacon_info = EventId::parse((*info)["event_id"].get<std::string>());
  // Each position gets a new transaction id, because a server takes a repeated one for a retry of
  // the same request.
  co_await send_event(client, room_id, std::string(kBeaconType), beacon_content(beacon_info, geo_uri, now_ms()),
                      make_transaction_id());
}

net::awaitable<void> stop_live_location_share(std::shared_ptr<Client> client, std::string room_id) {
  co_await require_joined(client, room_id);
  auto info = co_await own_beacon_info(client, room_id);
  if (!info) throw no_share();
  auto content = info->value("content", json::object());
  // Looks at the flag alone and not at the time, so a share whose time has run out can still be
  // marked as stopped.
  if (!content.is_object() || content.value("live", false) != true) throw ended();
  // The description, start and length stay as they were. The new event has the same state key and
  // so takes the place of the old one.
  content["live"] = false;
  co_await put_beacon_info(client, room_id, content);
}

}  // namespace matrix::room
