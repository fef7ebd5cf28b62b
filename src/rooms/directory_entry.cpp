#include "src/rooms/directory_entry.hpp"

#include <nlohmann/json.hpp>

#include "src/lib/results.hpp"

namespace velto {

std::string serialize_directory_entries(const std::vector<RoomDirectoryEntry>& entries) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  auto array = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["name"] = e.name;
    j["avatar"] = optional(e.avatar);
    j["topic"] = optional(e.topic);
    j["members"] = e.members;
    j["children"] = e.children;
    j["isSpace"] = e.is_space;
    j["joined"] = e.joined;
    j["invited"] = e.invited;
    j["alias"] = optional(e.alias);
    j["via"] = e.via;
    array.push_back(std::move(j));
  }
  return result_json(array);
}

}  // namespace velto
