/*
 * Chooses the servers that a room link names and builds the link. route_servers counts the joined
 * members of each server, puts the strongest member's server first and fills the list by size,
 * passing each candidate through usable. That check refuses IP addresses and then asks
 * server_allowed for the room's ACL. Patterns are matched against the host alone, while the
 * servers returned keep their port.
 */
#include "matrix/room/permalink.hpp"

#include <algorithm>
#include <map>

#include "matrix/core/glob.hpp"
#include "matrix/core/ids.hpp"
#include "matrix/core/url.hpp"
#include "matrix/room/members.hpp"

namespace matrix::room {
namespace {

using nlohmann::json;

// The host part of a server name: without the port, brackets kept for IPv6.
std::string_view host_of(std::string_view server) {
  // "[::1]:8448" gives "[::1]". Brackets come first because the last colon of "[::1]" belongs to
  // the address.
  if (server.starts_with('[')) {
    auto close = server.find(']');
    return close == std::string_view::npos ? server : server.substr(0, close + 1);
  }
  auto colon = server.rfind(':');
  return colon == std::string_view::npos ? server : server.substr(0, colon);
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// A missing or malformed list matches nothing: without "deny" nobody is denied, without "allow"
// nobody is allowed.
bool matches_any(const json& content, const char* key, std::string_view host) {
  auto list = content.find(key);
  if (list == content.end() || !list->is_array()) return false;
  for (const json& pattern : *list)
    if (pattern.is_string() && core::glob_match(pattern.get_ref<const std::string&>(), host)) return true;
  return false;
}

// Stricter than the ACL: an IP address is refused here even where the ACL permits it.
bool usable(const RoomState& state, std::string_view server) {
  return !is_ip_literal(host_of(server)) && server_allowed(state, server);
}

}  // namespace

bool server_allowed(const RoomState& state, std::string_view server) {
  const json* acl = state.content("m.room.server_acl");
  if (!acl) return true;
  const std::string_view host = host_of(server);
  if (is_ip_literal(host)) {
    auto flag = acl->find("allow_ip_literals");
    // Only an explicit false refuses; otherwise the address still has to pass the lists.
    if (flag != acl->end() && flag->is_boolean() && !flag->get<bool>()) return false;
  }
  // Checked before "allow", so a server on both lists is shut out.
  if (matches_any(*acl, "deny", host)) return false;
  return matches_any(*acl, "allow", host);
}

std::vector<std::string> route_servers(const RoomState& state, const PowerLevels& levels) {
  std::map<std::string, std::size_t> population;
  std::optional<std::pair<PowerLevel, std::string>> top;  // the most powerful joined member
  for (const Member& m : members(state)) {
    if (m.membership != Membership::joined) continue;
    auto user = UserId::try_parse(m.user_id);
    if (!user) continue;
    const std::string server(user->server_name());
    ++population[server];
    const PowerLevel level = levels.user_level(m.user_id);
    if (!level.at_least(50)) continue;
    // Ties go to the smaller user id, so the choice does not depend on the order of the state.
    if (!top || top->first < level || (top->first == level && m.user_id < top->second)) top.emplace(level, m.user_id);
  }

  std::vector<std::string> out;
  if (top) {
    // Cannot fail, as try_parse accepted this id above.
    const std::string server(UserId::parse(top->second).server_name());
    if (usable(state, server)) out.push_back(server);
  }
  std::vector<std::pair<std::string, std::size_t>> by_size(population.begin(), population.end());
  // The map yields servers by name and the stable sort keeps that order among equal counts, so the
  // result is repeatable.
  std::stable_sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [server, count] : by_size) {
    if (out.size() == 3) break;
    if (std::find(out.begin(), out.end(), server) != out.end() || !usable(state, server)) continue;
    out.push_back(server);
  }
  return out;
}

std::string room_permalink(std::string_view alias_or_id, const std::vector<std::string>& via) {
  std::string link(permalink_prefix);
  link += core::percent_encode(alias_or_id);
  for (std::size_t i = 0; i < via.size(); ++i) {
    link += i == 0 ? "?via=" : "&via=";
    link += core::percent_encode(via[i]);
  }
  return link;
}

}  // namespace matrix::room
