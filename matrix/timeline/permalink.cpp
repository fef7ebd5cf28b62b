/*
 * Builds matrix.to links to events, escaping the room and event ids byte by byte so that their
 * characters cannot be taken for parts of the link.
 */
#include "matrix/timeline/permalink.hpp"

#include "matrix/room/permalink.hpp"

namespace matrix::timeline {

std::string permalink_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as negative chars, those from 0x80 up would miss the range test
  // and index hex out of bounds.
  for (unsigned char c : text) {
    const bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '/' || c == '<' || c == '>' ||
                        c == '?' || c == '\\' || c == '`' || c == '{' || c == '}';
    if (escape) {
      out.push_back('%');
      // High half first: '/' is 0x2F and becomes "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string event_permalink(std::string_view room_id, std::string_view event_id, const std::vector<std::string>& vias) {
  std::string link = std::string(room::permalink_prefix) + permalink_encode(room_id) + "/" + permalink_encode(event_id);
  for (std::size_t i = 0; i < vias.size(); ++i) link += (i == 0 ? "?via=" : "&via=") + vias[i];
  return link;
}

}  // namespace matrix::timeline
