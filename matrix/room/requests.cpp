/*
 * Builds the client-server requests about rooms and takes the useful part out of each answer. A
 * call assembles its path from segments, adds a JSON body or query where needed, and awaits the
 * client once. Most go through client.request, which yields the parsed answer; the state fetch
 * uses client.send because it has to see the status itself. The coroutines take their arguments by
 * reference and start only when awaited, so the arguments must stay alive until the call has
 * finished.
 */
#include "matrix/room/requests.hpp"

#include <fmt/format.h>

#include "matrix/client.hpp"
#include "matrix/core/api.hpp"
#include "matrix/core/json.hpp"

namespace matrix::room {
namespace {

using core::ApiRequest;
using core::json;
using core::Method;

// Puts the common prefix in front, so {"createRoom"} becomes _matrix, client, v3, createRoom. The
// tail is taken by value so that its segments can be moved.
ApiRequest client_request(Method method, std::vector<std::string> tail) {
  ApiRequest request;
  request.method = method;
  request.path = {"_matrix", "client", "v3"};
  for (auto& segment : tail) request.path.push_back(std::move(segment));
  return request;
}

// The room id is one segment of its own and must be passed raw, since encoding happens later:
// {"leave"} gives rooms, the id, leave after the prefix.
ApiRequest room_request(Method method, const std::string& room_id, std::vector<std::string> tail) {
  std::vector<std::string> path{"rooms", room_id};
  for (auto& segment : tail) path.push_back(std::move(segment));
  return client_request(method, std::move(path));
}

// Shared by kick and ban, whose requests differ only in the action, the last path segment.
boost::asio::awaitable<void> membership_change(Client& client, const std::string& room_id, const char* action,
                                               const std::string& user_id, const std::optional<std::string>& reason) {
  auto request = room_request(Method::post, room_id, {action});
  json body{{"user_id", user_id}};
  // Tests whether a reason was given, not whether it has text, so an empty one is sent as "".
  if (reason) body["reason"] = *reason;
  request.body = std::move(body);
  co_await client.request(std::move(request));
}

}  // namespace

json to_json(const CreateRoomRequest& r) {
  // Starts as an object and not as null, so a request with nothing set is still sent as {}.
  json body = json::object();
  if (r.name) body["name"] = *r.name;
  if (r.topic) body["topic"] = *r.topic;
  if (r.visibility) body["visibility"] = *r.visibility;
  if (r.preset) body["preset"] = *r.preset;
  if (r.room_alias_name) body["room_alias_name"] = *r.room_alias_name;
  if (!r.invite.empty()) body["invite"] = r.invite;
  // False is expressed by leaving the field out, in the same way as the empty lists around it.
  if (r.is_direct) body["is_direct"] = true;
  if (!r.initial_state.empty()) body["initial_state"] = r.initial_state;
  return body;
}

// Meant as an element of CreateRoomRequest::initial_state. The period is in milliseconds: 7 days
// of 86,400,000 each make 604,800,000.
json encryption_initial_state() {
  return json{{"type", "m.room.encryption"},
              {"state_key", ""},
              {"content",
               {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"rotation_period_ms", 604800000},
                {"rotation_period_msgs", 100}}}};
}

const char* membership_name(store::Membership m) {
  // There is no default case, so compilers that check switches over enums can point out a newly
  // added membership.
  switch (m) {
    case store::Membership::joined: return "Joined";
    case store::Membership::left: return "Left";
    case store::Membership::invited: return "Invited";
    case store::Membership::knocked: return "Knocked";
    case store::Membership::banned: return "Banned";
  }
  // Reached only by a value outside the listed enumerators; it keeps the function from ending
  // without a result.
  return "Left";
}

WrongRoomState::WrongRoomState(std::string_view expected, store::Membership got)
    : Error(Kind::state, fmt::format("wrong room state: expected: {}, got: {}", expected, membership_name(got))) {}

boost::asio::awaitable<std::string> create_room(Client& client, const CreateRoomRequest& create) {
  auto request = client_request(Method::post, {"createRoom"});
  request.body = to_json(create);
  auto answer = co_await client.request(std::move(request));
  co_return core::require_string(answer, "room_id", "the createRoom answer");
}

boost::asio::awaitable<std::string> join_room(Client& client, const std::string& id_or_alias,
                                              const std::vector<std::string>& servers) {
  auto request = client_request(Method::post, {"join", id_or_alias});
  // The parameter is repeated for each server and keeps the order of the list: servers a and b
  // give server_name=a and server_name=b. An empty list adds no query.
  for (const auto& server : servers) request.query.emplace_back("server_name", server);
  // The request has no fields to send, but its body is still an empty JSON object. Leaving and
  // forgetting do the same.
  request.body = json::object();
  auto answer = co_await client.request(std::move(request));
  co_return core::require_string(answer, "room_id", "the join answer");
}

boost::asio::awaitable<void> leave_room(Client& client, const std::string& room_id) {
  auto request = room_request(Method::post, room_id, {"leave"});
  request.body = json::object();
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> forget_room(Client& client, const std::string& room_id) {
  auto request = room_request(Method::post, room_id, {"forget"});
  request.body = json::object();
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> invite_user(Client& client, const std::string& room_id, const std::string& user_id) {
  auto request = room_request(Method::post, room_id, {"invite"});
  request.body = json{{"user_id", user_id}};
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> kick_user(Client& client, const std::string& room_id, const std::string& user_id,
                                       const std::optional<std::string>& reason) {
  co_await membership_change(client, room_id, "kick", user_id, reason);
}

boost::asio::awaitable<void> ban_user(Client& client, const std::string& room_id, const std::string& user_id,
                                      const std::optional<std::string>& reason) {
  co_await membership_change(client, room_id, "ban", user_id, reason);
}

boost::asio::awaitable<std::string> send_state_event(Client& client, const std::string& room_id,
                                                     const std::string& type, const std::string& state_key,
                                                     const json& content) {
  // The state key is added even when empty, so the path for "m.room.topic" with key "" ends in an
  // empty segment.
  auto request = room_request(Method::put, room_id, {"state", type, state_key});
  request.body = content;
  auto answer = co_await client.request(std::move(request));
  co_return core::require_string(answer, "event_id", "the state event answer");
}

boost::asio::awaitable<std::optional<json>> fetch_state_event(Client& client, const std::string& room_id,
                                                              const std::string& type, const std::string& state_key) {
  auto request = room_request(Method::get, room_id, {"state", type, state_key});
  // Uses send to get the response with its status, so that a 404 can become an ordinary empty
  // result.
  auto response = co_await client.send(std::move(request));
  // Every 404 is read as "no such event", whatever error the body carries. Other statuses go on to
  // json_from_response.
  if (response.status == 404) co_return std::nullopt;
  co_return core::json_from_response(response, "GET /rooms/{roomId}/state");
}

boost::asio::awaitable<std::vector<json>> fetch_members(Client& client, const std::string& room_id) {
  auto request = room_request(Method::get, room_id, {"members"});
  auto answer = co_await client.request(std::move(request));
  std::vector<json> members;
  auto chunk = answer.find("chunk");
  // A missing list is a protocol error and not an empty result, so a malformed answer cannot pass
  // for a room without members. An empty chunk does give an empty vector.
  if (chunk == answer.end() || !chunk->is_array()) throw Error(Error::Kind::protocol, "the members answer has no chunk");
  // Entries that are no objects are skipped, so callers can look up fields in each returned event.
  for (const auto& event : *chunk)
    if (event.is_object()) members.push_back(event);
  co_return members;
}

}  // namespace matrix::room
