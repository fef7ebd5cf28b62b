#pragma once
// Reading a room's tags ("m.tag" room account data) and its marked-unread flag ("m.marked_unread",
// and the older unstable type some clients still write). Writing them is matrix/account/room_marks.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/account/room_marks.hpp"

namespace matrix::room {

inline constexpr const char* tag_type = "m.tag";

struct Tag {
  std::string name;
  std::optional<double> order;  // between 0 and 1 when given

  friend bool operator==(const Tag&, const Tag&) = default;
};

// The tags of an "m.tag" content, ordered by name.
std::vector<Tag> tags(const nlohmann::json& m_tag);
bool has_tag(const nlohmann::json& m_tag, std::string_view name);
inline bool is_favourite(const nlohmann::json& m_tag) { return has_tag(m_tag, account::favourite_tag); }
inline bool is_low_priority(const nlohmann::json& m_tag) { return has_tag(m_tag, account::low_priority_tag); }

// The room's marked-unread flag: the stable type's "unread" when it holds one, else the unstable
// type's, else false. Either content may be null when absent.
bool marked_unread(const nlohmann::json& stable, const nlohmann::json& unstable);

}  // namespace matrix::room
