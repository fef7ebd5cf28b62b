/*
 * Reads tags and the unread flag directly from account data, treating null or wrongly shaped JSON
 * as absent.
 */
#include "matrix/room/tags.hpp"

namespace matrix::room {

using nlohmann::json;

namespace {
const json* tag_map(const json& m_tag) {
  if (!m_tag.is_object()) return nullptr;
  auto it = m_tag.find("tags");
  return it != m_tag.end() && it->is_object() ? &*it : nullptr;
}

std::optional<bool> unread_flag(const json& content) {
  if (!content.is_object()) return std::nullopt;
  auto it = content.find("unread");
  if (it == content.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
}  // namespace

std::vector<Tag> tags(const json& m_tag) {
  std::vector<Tag> out;
  const json* map = tag_map(m_tag);
  if (!map) return out;
  // A json object keeps its keys sorted by default, which gives the order by name.
  for (const auto& [name, info] : map->items()) {
    // The tag is kept without an order when its info is no object or the order no number.
    Tag t{name, std::nullopt};
    if (info.is_object())
      if (auto o = info.find("order"); o != info.end() && o->is_number()) t.order = o->get<double>();
    out.push_back(std::move(t));
  }
  return out;
}

bool has_tag(const json& m_tag, std::string_view name) {
  const json* map = tag_map(m_tag);
  return map && map->contains(name);
}

bool marked_unread(const json& stable, const json& unstable) {
  // A stable false also decides: stable false with unstable true gives false.
  if (auto flag = unread_flag(stable)) return *flag;
  return unread_flag(unstable).value_or(false);
}

}  // namespace matrix::room
