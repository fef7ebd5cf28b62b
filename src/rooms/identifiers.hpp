#pragma once
// The identifier checks of the room commands, with the texts the page shows unchanged. They are
// deliberately narrower than the library's parsers: a room id needs only its "!" and no NUL, a
// user id its "@", a ":" and a valid server name.
#include <stdexcept>
#include <string>
#include <string_view>

namespace velto::rooms {

// A malformed identifier; what() is the whole text.
class IdentifierError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* bad_sigil_text = "leading sigil is incorrect or missing";
inline constexpr const char* bad_characters_text = "identifier contains invalid characters";
inline constexpr const char* missing_colon_text = "required colon is missing";
inline constexpr const char* bad_server_text = "server name is not a valid IP address or domain name";

// "!" then anything but NUL.
std::string check_room_id(std::string_view text);
// "@", a ":", a valid server name after the first ":", no NUL before it.
std::string check_user_id(std::string_view text);
// A room id, or "#", a ":", a valid server name after the first ":", no NUL before it.
std::string check_room_id_or_alias(std::string_view text);

// 1 to 261 bytes: "[IPv6]" or a run of ASCII letters, digits, "-" and ".", then an optional
// ":port" of at most 65535.
bool is_server_name(std::string_view text);

}  // namespace velto::rooms
