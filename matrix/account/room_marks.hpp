#pragma once
// The per-room marks of the user's account data: the favourite and low-priority tags, which
// exclude each other, and the marked-unread flag.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace matrix {
class Client;
}

namespace matrix::account {

inline constexpr const char* favourite_tag = "m.favourite";
inline constexpr const char* low_priority_tag = "m.lowpriority";
inline constexpr const char* marked_unread_type = "m.marked_unread";
inline constexpr const char* marked_unread_unstable_type = "com.famedly.marked_unread";

// On: writes `tag` (no order), then deletes `other` when the room carries it as the client last
// saw its tags. Off: deletes `tag`, whether the room carries it or not.
boost::asio::awaitable<void> set_exclusive_tag(std::shared_ptr<Client> client, std::string room_id, std::string tag,
                                               std::string other, bool on);
// Writes "m.marked_unread" unless the flag as the client knows it already has that value.
boost::asio::awaitable<void> set_marked_unread(std::shared_ptr<Client> client, std::string room_id, bool on);

}  // namespace matrix::account
