/*
 * Queries the homeserver's user directory and public room list. Both coroutines build a POST
 * request, await the client's answer, pull the result array out with require_array and turn its
 * entries into plain structs. A missing array fails the whole call, while a single unusable entry
 * is merely dropped.
 */
#include "matrix/directory/directory.hpp"

#include "matrix/client.hpp"
#include "matrix/core/api.hpp"
#include "matrix/core/json.hpp"

namespace matrix::directory {

using core::json;

namespace {
// The array at `key` of an answer; a protocol error when it is missing.
const json& require_array(const json& answer, const char* key, std::string_view what) {
  // The returned reference points into `answer`, so the caller must keep the answer in a named
  // variable while it iterates. An answer that is not a JSON object finds nothing and ends in the
  // same protocol error.
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array())
    throw Error(Error::Kind::protocol, std::string(what) + " has no " + key + " list");
  return *it;
}
}  // namespace

// The client is held by reference across the suspension, so it must stay alive until the coroutine
// completes.
boost::asio::awaitable<std::vector<UserHit>> search_users(Client& client, std::string term, int limit) {
  core::ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "client", "v3", "user_directory", "search"};
  request.body = json{{"search_term", std::move(term)}, {"limit", limit}};
  request.repeat = core::Repeat::always;  // a search changes nothing
  auto answer = co_await client.request(std::move(request));
  std::vector<UserHit> hits;
  for (const auto& r : require_array(answer, "results", "the user directory answer")) {
    if (!r.is_object()) continue;
    auto user = core::get_string(r, "user_id");
    // The id is the one required field; a missing display name or avatar just leaves its optional
    // empty.
    if (!user) continue;
    hits.push_back({*user, core::get_string(r, "display_name"), core::get_string(r, "avatar_url")});
  }
  co_return hits;
}

boost::asio::awaitable<std::vector<PublicRoom>> public_rooms(Client& client, std::optional<std::string> server,
                                                             std::optional<std::string> search_term, int limit) {
  core::ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "client", "v3", "publicRooms"};
  if (server) request.query.emplace_back("server", *server);
  json body{{"limit", limit}};
  // The filter object is added only when there is a term, so an unfiltered listing sends nothing
  // but the limit.
  if (search_term) body["filter"] = json{{"generic_search_term", *search_term}};
  request.body = std::move(body);
  request.repeat = core::Repeat::always;  // a listing changes nothing
  auto answer = co_await client.request(std::move(request));
  std::vector<PublicRoom> rooms;
  for (const auto& r : require_array(answer, "chunk", "the public rooms answer")) {
    if (!r.is_object()) continue;
    auto id = core::get_string(r, "room_id");
    if (!id) continue;
    PublicRoom room{*id,
                    core::get_string(r, "name"),
                    core::get_string(r, "topic"),
                    core::get_string(r, "avatar_url"),
                    core::get_string(r, "canonical_alias"),
                    core::get_string(r, "room_type"),
                    0};
    // A missing, zero or negative count leaves joined_members at 0. Without the sign check, -1
    // would turn into 18446744073709551615 in the unsigned cast.
    if (auto n = core::get_int(r, "num_joined_members"); n && *n > 0) room.joined_members = static_cast<std::uint64_t>(*n);
    rooms.push_back(std::move(room));
  }
  co_return rooms;
}

}  // namespace matrix::directory
