#pragma once
// RoomDirectoryEntry: a room or space the page may list without having opened it (a joined
// space, a space's child, a room of a public directory).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The JSON array of the entries, each with all eleven keys in their fixed order.
std::string serialize_directory_entries(const std::vector<RoomDirectoryEntry>& entries);

}  // namespace velto
