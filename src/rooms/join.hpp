#pragma once
// join_room: join by room id, alias or room permalink (which also accepts an invitation).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/commands.hpp"

namespace velto {

// The fixed beginning of a room permalink, compared byte for byte.
inline constexpr std::string_view room_permalink_prefix = "https://matrix.to/#/";

// Percent-decodes the room part of a permalink, keeping "+" as a plus sign; the text before the
// first "&" (invalid UTF-8 becomes U+FFFD). Never fails.
std::string decode_link_component(std::string_view text);

// The room id or alias the user means by `target` (trimmed; a permalink reduced to its decoded
// room part, without its query), checked; throws IdentifierError.
std::string join_target(std::string_view target);
// The entries of `via` that are valid server names, in order.
std::vector<std::string> join_servers(const std::vector<std::string>& via);

struct JoinRoomArgs {
  std::string target;
  std::vector<std::string> via;
  static JoinRoomArgs read(const CommandCall& call);
};

boost::asio::awaitable<std::string> cmd_join_room(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
