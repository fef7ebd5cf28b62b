#pragma once
// The per-room marks of the user's account data: the favourite and low-priority tags, which
// exclude each other, and the marked-unread flag.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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

// An "m.tag" content with `tag` added (no order; one already there keeps its own) or taken away.
nlohmann::json with_tag(const nlohmann::json& m_tag, const std::string& tag, bool on);

// On: writes `tag` (no order), then deletes `other` when the room carries it as the client last
// saw its tags. Off: deletes `tag`, whether the room carries it or not. Each change the server
// accepts is kept as the client's copy at once (the "m.tag" content and the room's record).
boost::asio::awaitable<void> set_exclusive_tag(std::shared_ptr<Client> client, std::string room_id, std::string tag,
                                               std::string other, bool on);
// Writes "m.marked_unread" unless the flag as the client knows it already has that value, and
// keeps it as the client's copy once the server accepted it.
boost::asio::awaitable<void> set_marked_unread(std::shared_ptr<Client> client, std::string room_id, bool on);

}  // namespace matrix::account
