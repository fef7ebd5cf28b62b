#pragma once
// RoomDirectoryEntry: a room or space the page may list without having opened it (a joined
// space, a space's child, a room of a public directory).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/spaces/space_graph.hpp"

namespace velto {

struct RoomDirectoryEntry {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;  // media key
  std::optional<std::string> topic;
  std::uint64_t members = 0;
  std::uint64_t children = 0;
  bool is_space = false;
  bool joined = false;
  bool invited = false;
  std::optional<std::string> alias;
  std::vector<std::string> via;
};

// The entry of a room or space of the space service (a joined space, a space's child).
RoomDirectoryEntry directory_entry_from_space_room(const matrix::spaces::SpaceRoom& room);

// The entries as a JSON array, each with all eleven keys in their fixed order.
nlohmann::ordered_json directory_entries_json(const std::vector<RoomDirectoryEntry>& entries);
// The same as text.
std::string serialize_directory_entries(const std::vector<RoomDirectoryEntry>& entries);

}  // namespace velto
