#pragma once
// The name a room is shown under, by the Matrix rules: its name; else its canonical alias; else
// a name made from its other members (the "heroes"); and for a room the user is alone in,
// "Empty Room", with the former members when they are known.
#include <optional>
#include <string>
#include <string_view>

#include "matrix/room/state.hpp"
#include "matrix/store/state_store.hpp"

namespace matrix::room {

enum class DisplayNameKind { named, aliased, calculated, empty_was, empty };

struct DisplayName {
  DisplayNameKind kind = DisplayNameKind::empty;
  // The name; for empty_was the former members' names; empty for empty.
  std::string text;

  friend bool operator==(const DisplayName&, const DisplayName&) = default;
};

// "Empty Room (was …)" and "Empty Room" for the empty kinds, the text itself otherwise.
std::string to_text(const DisplayName& name);

// The room's display name from its state and record (the server's name, heroes and member
// counts). Nullopt while nothing is known that a name could be made from: no name, no alias, no
// heroes, no members and no member counts.
std::optional<DisplayName> display_name(const RoomState& state, const store::RoomInfo& info,
                                        std::string_view own_user_id);

}  // namespace matrix::room
