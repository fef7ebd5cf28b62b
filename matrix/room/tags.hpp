#pragma once
// Room tags ("m.tag" room account data) and the marked-unread flag ("m.marked_unread", and the
// older unstable "com.famedly.marked_unread" that some clients still write).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace matrix::room {

inline constexpr const char* tag_type = "m.tag";
inline constexpr const char* favourite_tag = "m.favourite";
inline constexpr const char* low_priority_tag = "m.lowpriority";
inline constexpr const char* marked_unread_type = "m.marked_unread";
inline constexpr const char* unstable_marked_unread_type = "com.famedly.marked_unread";

struct Tag {
  std::string name;
  std::optional<double> order;  // between 0 and 1 when given

  friend bool operator==(const Tag&, const Tag&) = default;
};

// The tags of an "m.tag" content, ordered by name.
std::vector<Tag> tags(const nlohmann::json& m_tag);
bool has_tag(const nlohmann::json& m_tag, std::string_view name);
inline bool is_favourite(const nlohmann::json& m_tag) { return has_tag(m_tag, favourite_tag); }
inline bool is_low_priority(const nlohmann::json& m_tag) { return has_tag(m_tag, low_priority_tag); }

// One tag request: write the tag (PUT, body {} for a tag without an order) or delete it.
struct TagRequest {
  bool put = true;
  std::string tag;

  friend bool operator==(const TagRequest&, const TagRequest&) = default;
};

// Setting or clearing favourite or low priority. Setting one writes it first and then removes the
// other when the room carries it (a room is never both); clearing deletes the tag whether or not
// the room carries it. The caller sends them in order and stops at the first failure.
std::vector<TagRequest> exclusive_tag_requests(const nlohmann::json& m_tag, std::string_view tag, bool on);

// The room's marked-unread flag: the stable type's "unread" when it holds one, else the unstable
// type's, else false. Either content may be null when absent.
bool marked_unread(const nlohmann::json& stable, const nlohmann::json& unstable);

}  // namespace matrix::room
