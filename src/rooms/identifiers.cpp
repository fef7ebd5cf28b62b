/*
 * Checks identifiers by their first character and returns an unchanged copy, or throws
 * IdentifierError with the text for the first rule broken. Users and aliases share one check,
 * while room ids have a looser one.
 */
#include "src/rooms/identifiers.hpp"

#include "matrix/core/ids.hpp"

namespace velto::rooms {
namespace {

// "<sigil>local:server" by the rules shared by user ids and aliases.
std::string check_with_server(std::string_view text, char sigil) {
  if (text.empty() || text.front() != sigil) throw IdentifierError(bad_sigil_text);
  // The first colon splits the text, so "@bob:[::1]:8008" has the server "[::1]:8008", port
  // included.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) throw IdentifierError(missing_colon_text);
  if (!is_server_name(text.substr(colon + 1))) throw IdentifierError(bad_server_text);
  // Only the local part is searched, and only after the server has passed, so a bad server is
  // reported first.
  if (text.substr(0, colon).find('\0') != std::string_view::npos) throw IdentifierError(bad_characters_text);
  return std::string(text);
}

}  // namespace

bool is_server_name(std::string_view text) {
  return !text.empty() && text.size() <= 261 && matrix::core::is_valid_server_name(text);
}

std::string check_room_id(std::string_view text) {
  if (text.empty() || text.front() != '!') throw IdentifierError(bad_sigil_text);
  if (text.find('\0') != std::string_view::npos) throw IdentifierError(bad_characters_text);
  return std::string(text);
}

std::string check_user_id(std::string_view text) { return check_with_server(text, '@'); }

std::string check_room_id_or_alias(std::string_view text) {
  // The sigil alone picks the rule; an empty text matches neither and gets the sigil error.
  if (!text.empty() && text.front() == '!') return check_room_id(text);
  if (!text.empty() && text.front() == '#') return check_with_server(text, '#');
  throw IdentifierError(bad_sigil_text);
}

}  // namespace velto::rooms
