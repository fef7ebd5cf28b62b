/*
 * Turns the server's hierarchy answers into a growing list of a space's rooms without duplicates.
 * SpaceRoomList::paginate sends the stored page token, has parse_hierarchy_page read the answer,
 * then adds the new rooms and keeps the next token under the mutex. The parser goes over the rooms
 * twice, because a room's via servers stand in the entry of the space that lists it, not in its
 * own.
 */
#include "matrix/spaces/hierarchy.hpp"

#include <algorithm>
#include <map>

#include "matrix/client.hpp"

namespace matrix::spaces {
namespace {

using nlohmann::json;

std::optional<std::string> text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A negative, fractional or non-number value gives 0, as a missing key does; a plain 2 in parsed
// JSON is stored as unsigned and passes.
std::uint64_t count(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

HierarchyPage parse_hierarchy_page(const json& answer, std::string_view space_id, const MembershipLookup& membership) {
  HierarchyPage page;
  page.next_batch = text(answer, "next_batch");
  auto rooms = answer.find("rooms");
  if (rooms == answer.end() || !rooms->is_array()) return page;

  // Where the listed spaces say each child can be reached.
  std::map<std::string, std::vector<std::string>> via;
  std::map<std::string, std::uint64_t> children;
  for (const json& r : *rooms) {
    if (!r.is_object()) continue;
    auto id = text(r, "room_id");
    auto state = r.find("children_state");
    if (!id || state == r.end() || !state->is_array()) continue;
    for (const json& e : *state) {
      if (!e.is_object() || text(e, "type") != "m.space.child") continue;
      auto child = text(e, "state_key");
      auto content = e.find("content");
      if (!child || content == e.end() || !content->is_object()) continue;
      auto servers = content->find("via");
      // A child event without via servers neither counts as a child nor adds a route, so content
      // {} is skipped.
      if (servers == content->end() || !servers->is_array() || servers->empty()) continue;
      ++children[*id];
      // Spaces that name the same child have their servers merged in first-seen order: [x, y] then
      // [y, z] gives [x, y, z].
      auto& list = via[*child];
      for (const json& s : *servers)
        if (s.is_string() && std::find(list.begin(), list.end(), s.get<std::string>()) == list.end())
          list.push_back(s.get<std::string>());
    }
  }

  for (const json& r : *rooms) {
    if (!r.is_object()) continue;
    auto id = text(r, "room_id");
    if (!id || *id == space_id) continue;
    SpaceRoom s;
    s.room_id = *id;
    s.canonical_alias = text(r, "canonical_alias");
    s.name = text(r, "name").value_or(s.canonical_alias.value_or(*id));
    s.avatar_url = text(r, "avatar_url");
    s.topic = text(r, "topic");
    s.room_type = text(r, "room_type");
    s.joined_members = count(r, "num_joined_members");
    s.children = children.count(*id) ? children[*id] : 0;
    if (membership) s.membership = membership(*id);
    if (auto v = via.find(*id); v != via.end()) s.via = v->second;
    page.rooms.push_back(std::move(s));
  }
  return page;
}

SpaceRoomList::SpaceRoomList(std::shared_ptr<Client> client, std::string space_id, MembershipLookup membership)
    : client_(std::move(client)), space_id_(std::move(space_id)), membership_(std::move(membership)) {}

boost::asio::awaitable<void> SpaceRoomList::paginate() {
  std::optional<std::string> from;
  {
    // The lock ends with this block, so it is not held while the request is suspended.
    std::lock_guard lock(mutex_);
    if (at_end_) co_return;
    from = next_batch_;
  }
  core::ApiRequest req;
  req.path = {"_matrix", "client", "v1", "rooms", space_id_, "hierarchy"};
  req.query.emplace_back("max_depth", "1");  // the space's own children
  if (from) req.query.emplace_back("from", *from);
  // A throw here leaves the token and the rooms as they were, so the next call asks for the same
  // page again.
  json answer = co_await client_->request(std::move(req));
  HierarchyPage page = parse_hierarchy_page(answer, space_id_, membership_);
  std::lock_guard lock(mutex_);
  for (SpaceRoom& r : page.rooms) {
    // A room repeated on a later page keeps its first place.
    if (std::none_of(rooms_.begin(), rooms_.end(), [&](const SpaceRoom& x) { return x.room_id == r.room_id; }))
      rooms_.push_back(std::move(r));
  }
  next_batch_ = page.next_batch;
  // A missing token means the start before the first page and the end after it, hence the separate
  // flag.
  at_end_ = !next_batch_;
}

bool SpaceRoomList::is_at_end() const {
  std::lock_guard lock(mutex_);
  return at_end_;
}

std::vector<SpaceRoom> SpaceRoomList::rooms() const {
  std::lock_guard lock(mutex_);
  return rooms_;
}

}  // namespace matrix::spaces
