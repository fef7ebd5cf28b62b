/*
 * Answers questions about the user's spaces from a cached graph, reports changes to the joined
 * spaces, and puts rooms into spaces. Queries go through with_graph, which rebuilds the graph when
 * the room cache's version has moved and runs the caller's function under the mutex. A
 * subscription wakes on sync items, asks the service for the list again and hands out the
 * difference. add_child_to_space waits for sync to deliver the room, then writes the child link
 * and, where the power levels allow it, the parent link.
 */
#include "matrix/spaces/space_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "matrix/client.hpp"
#include "matrix/core/error.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/log.hpp"

#include <algorithm>

namespace matrix::spaces {
namespace {

constexpr const char* log_target = "matrix::spaces";
// How long adding a room to a space waits for sync to bring a room it does not know yet.
constexpr std::chrono::seconds new_room_wait{10};
std::optional<std::string> server_of(std::string_view room_id) {
  auto colon = room_id.find(':');
  if (colon == std::string_view::npos || colon + 1 >= room_id.size()) return std::nullopt;
  return std::string(room_id.substr(colon + 1));
}

nlohmann::json via_content(std::string_view room_id) {
  nlohmann::json via = nlohmann::json::array();
  if (auto server = server_of(room_id)) via.push_back(*server);
  return {{"via", std::move(via)}};
}

// Whether the power levels let `user_id` send the state event `type` (the protocol's defaults
// where the content says nothing).
bool may_send_state(const nlohmann::json& content, std::string_view user_id, std::string_view type) {
  // Anything but an integer, such as the string "100", counts as missing and gives the fallback.
  auto number = [](const nlohmann::json& obj, std::string_view key, std::int64_t fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
  };
  // section returns a reference, so the empty object must be a local that outlives its use.
  const nlohmann::json empty = nlohmann::json::object();
  auto section = [&](const char* key) -> const nlohmann::json& {
    auto it = content.find(key);
    return it != content.end() && it->is_object() ? *it : empty;
  };
  // Each value falls back in steps: the user's entry, users_default, then 0; the event's entry,
  // state_default, then 50. If the content only gives "@me:x" 50, that user passes with 50 >= 50,
  // while an unlisted user has 0 and is refused.
  const std::int64_t user = number(section("users"), user_id, number(content, "users_default", 0));
  const std::int64_t needed = number(section("events"), type, number(content, "state_default", 50));
  return user >= needed;
}

}  // namespace

// The id lists show what came, went or moved; `changed` adds the ids in both lists whose entries
// differ in any field, such as a name or member count.
SpaceBatch joined_spaces_batch(const std::vector<SpaceRoom>& before, const std::vector<SpaceRoom>& after) {
  std::vector<std::string> b, a;
  for (const auto& s : before) b.push_back(s.room_id);
  for (const auto& s : after) a.push_back(s.room_id);
  auto find = [](const std::vector<SpaceRoom>& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const SpaceRoom& s) { return s.room_id == id; });
  };
  auto changed = [&](const std::string& id) {
    auto x = find(before, id);
    auto y = find(after, id);
    return x != before.end() && y != after.end() && !(*x == *y);
  };
  return list::map_batch<std::string, SpaceRoom>(list::diff(b, a, changed),
                                                 [&](const std::string& id) { return *find(after, id); });
}

boost::asio::awaitable<std::optional<SpaceBatch>> JoinedSpacesSubscription::next() {
  for (;;) {
    // Only a closed stream is told apart: after any other status the whole list is read anew, so
    // the item's content does not matter.
    runtime::Received<std::shared_ptr<const sync::SyncChanges>> r = co_await changes_.next();
    if (r.status == runtime::StreamStatus::closed) co_return std::nullopt;
    // Locked only after the wait, so a waiting subscription does not keep the service alive; once
    // the service is gone, the stream ends.
    auto service = service_.lock();
    if (!service) co_return std::nullopt;
    // Any response may have changed a space; one that did not gives an empty batch.
    std::vector<SpaceRoom> now = service->joined_spaces();
    SpaceBatch batch = joined_spaces_batch(seen_, now);
    // Stored before returning, so the next batch starts from the list the subscriber now has.
    seen_ = std::move(now);
    if (!batch.empty()) co_return batch;
  }
}

// Subscriptions need this shared ownership: weak_from_this on an unowned object is empty, which
// would end each of them at its first item.
std::shared_ptr<SpaceService> SpaceService::create(std::shared_ptr<Client> client,
                                                   std::shared_ptr<sync::SyncService> sync) {
  return std::shared_ptr<SpaceService>(new SpaceService(std::move(client), std::move(sync)));
}

void SpaceService::with_graph(const std::function<void(const SpaceGraph&)>& f) const {
  const auto& cache = sync_->room_cache();
  std::lock_guard lock(mutex_);
  // Read the version first: an update racing with the rebuild makes the next call rebuild again.
  const std::uint64_t version = cache->version();
  if (graph_version_ != version) {
    // The cache's own records, shared for the rebuild: a copy of every room on each change
    // would cost a large account megabytes of short-lived allocations.
    std::vector<std::shared_ptr<const store::RoomInfo>> records;
    records.reserve(cache->size());
    cache->for_each_shared([&](const std::shared_ptr<const store::RoomInfo>& r) { records.push_back(r); });
    graph_ = SpaceGraph(records, sync_->own_user_id());
    graph_version_ = version;
  }
  // Still under the lock, so no rebuild can replace the graph while f reads it. Callers copy their
  // answer out, since the next rebuild overwrites the graph.
  f(graph_);
}

std::pair<std::vector<SpaceRoom>, JoinedSpacesSubscription> SpaceService::subscribe_to_joined_spaces() const {
  // Subscribed first, copied second: a response applied in between shows in the copy and again
  // as an item, which then changes nothing.
  auto changes = sync_->subscribe();
  std::vector<SpaceRoom> now = joined_spaces();
  return {now, JoinedSpacesSubscription(weak_from_this(), std::move(changes), now)};
}

std::vector<SpaceRoom> SpaceService::joined_spaces() const {
  std::vector<SpaceRoom> out;
  with_graph([&](const SpaceGraph& g) { out = g.joined_spaces(); });
  return out;
}

std::set<std::string> SpaceService::top_level_parents(std::string_view room_id) const {
  std::set<std::string> out;
  with_graph([&](const SpaceGraph& g) { out = g.top_level_parents(room_id); });
  return out;
}

std::shared_ptr<SpaceRoomList> SpaceService::space_room_list(std::string space_id) const {
  // Held weakly, so an open pager does not keep the cache alive; without the cache, rooms read as
  // unknown. Membership is looked up as a page is parsed and not refreshed later.
  std::weak_ptr<sync::RoomCache> cache = sync_->room_cache();
  return std::make_shared<SpaceRoomList>(client_, std::move(space_id),
                                         [cache](std::string_view id) -> std::optional<store::Membership> {
                                           auto c = cache.lock();
                                           if (!c) return std::nullopt;
                                           auto room = c->room(id);
                                           if (!room) return std::nullopt;
                                           return room->membership;
                                         });
}

// Checks `ready` at once and after each sync item until it holds, the limit passes or the stream
// closes. Subscribing before the first check lets a response that arrives just after it still wake
// the loop.
boost::asio::awaitable<bool> wait_for_sync(sync::SyncService& sync, std::function<bool()> ready,
                                           std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto changes = sync.subscribe();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Set once, outside the loop, so frequent responses do not extend the limit.
  timer.expires_after(limit);
  for (;;) {
    if (ready()) co_return true;
    // Whichever finishes first cancels the other: index 0 is a sync item, index 1 the timer. The
    // last check then decides the result.
    auto woke = co_await (changes.next() || timer.async_wait(boost::asio::use_awaitable));
    if (woke.index() == 1 || std::get<0>(woke).status == runtime::StreamStatus::closed) co_return ready();
  }
}

boost::asio::awaitable<void> SpaceService::add_child_to_space(std::string child_id, std::string space_id) {
  auto own = client_->user_id();
  if (!own) throw Error(Error::Kind::state, "not signed in");
  const auto& cache = sync_->room_cache();
  auto space = cache->room(space_id);
  if (!space) throw Error(Error::Kind::state, "the space is not known to the client");
  auto stores = client_->extension<store::AccountStores>();
  if (!stores || !stores->state) throw Error(Error::Kind::state, "the client has no stores");
  // A room made a moment ago is known once sync has brought it, and its power levels may come a
  // response later than the room itself.
  std::optional<store::RoomInfo> child;
  std::optional<nlohmann::json> power_levels;
  store::StateStore* state = stores->state.get();
  // Runs on every check and fills both locals, which the code below reads after the wait.
  std::function<bool()> known = [&] {
    child = cache->room(child_id);
    if (child) power_levels = state->state_event(child_id, "m.room.power_levels", "");
    return child && power_levels;
  };
  // The result is not used, because the checks below tell which of the two is missing and throw a
  // matching error.
  co_await wait_for_sync(*sync_, known, new_room_wait);
  if (!child) throw Error(Error::Kind::state, "the room is not known to the client");
  if (!power_levels || !power_levels->contains("content") || !(*power_levels)["content"].is_object())
    throw Error(Error::Kind::state, "the room's power levels are not known");

  auto send_state = [this](std::string room_id, std::string type, std::string state_key, nlohmann::json content) {
    core::ApiRequest req;
    req.method = core::Method::put;
    req.path = {"_matrix", "client", "v3", "rooms", std::move(room_id), "state", std::move(type), std::move(state_key)};
    req.body = std::move(content);
    return client_->request(std::move(req));
  };
  if (space->membership != store::Membership::joined)
    throw Error(Error::Kind::state, "the user has not joined the space");
  // The space's side goes first, with the child's id as state key; if the request throws, the
  // parent event is not sent.
  co_await send_state(space_id, "m.space.child", child_id, via_content(child_id));

  // Lacking the right to set the parent is no error: the space already names the child, and
  // SpaceGraph counts a link that one side names.
  if (!may_send_state((*power_levels)["content"], own->str(), "m.space.parent")) {
    VLOG_WARN(log_target, "The current user doesn't have permission to set the child's parent.");
    co_return;
  }
  if (child->membership != store::Membership::joined)
    throw Error(Error::Kind::state, "the user has not joined the room");
  // The ids swap places here: the event goes to the child room, and via names the space's server.
  co_await send_state(child_id, "m.space.parent", space_id, via_content(space_id));
}

}  // namespace matrix::spaces
