#include "matrix/timeline/permalink.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "matrix/core/ids.hpp"
#include "matrix/core/json.hpp"
#include "matrix/timeline/room_facts.hpp"

namespace matrix::timeline {

std::string permalink_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '/' || c == '<' || c == '>' ||
                        c == '?' || c == '\\' || c == '`' || c == '{' || c == '}';
    if (escape) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string event_permalink(std::string_view room_id, std::string_view event_id, const std::vector<std::string>& vias) {
  std::string link = "https://matrix.to/#/" + permalink_encode(room_id) + "/" + permalink_encode(event_id);
  for (std::size_t i = 0; i < vias.size(); ++i) link += (i == 0 ? "?via=" : "&via=") + vias[i];
  return link;
}

namespace {
bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}
}  // namespace

std::vector<std::string> via_servers(const std::vector<nlohmann::json>& state_events) {
  const auto facts = room_facts_from_state("", state_events);
  std::map<std::string, std::size_t> members_per_server;
  std::optional<std::pair<std::int64_t, std::string>> top;  // level, server
  for (const auto& [user, profile] : facts.profiles) {
    auto id = core::UserId::try_parse(user);
    if (!id) continue;
    auto server = core::ServerName::try_parse(id->server_name());
    if (!server || is_ip_literal(server->host())) continue;
    const std::string name(id->server_name());
    ++members_per_server[name];
    const auto level = facts.level_of(user);
    if (level >= 50 && (!top || level > top->first)) top = {level, name};
  }
  std::vector<std::string> vias;
  if (top) vias.push_back(top->second);
  std::vector<std::pair<std::string, std::size_t>> by_count(members_per_server.begin(), members_per_server.end());
  std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [server, count] : by_count) {
    if (vias.size() == 3) break;
    if (std::find(vias.begin(), vias.end(), server) == vias.end()) vias.push_back(server);
  }
  return vias;
}

}  // namespace matrix::timeline
