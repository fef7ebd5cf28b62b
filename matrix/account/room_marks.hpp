#pragma once
// Sending the per-room marks of the user's account data: the favourite and low-priority tags,
// which exclude each other, and the marked-unread flag. What to send is decided by the room
// model (matrix/room/tags.hpp) from the marks as the client last saw them.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace matrix {
class Client;
}

namespace matrix::account {

// Sets or clears `tag` (favourite or low priority); setting one removes the other when the room
// carries it.
boost::asio::awaitable<void> set_exclusive_tag(std::shared_ptr<Client> client, std::string room_id, std::string tag,
                                               bool on);
// Writes "m.marked_unread" unless the flag as the client knows it already has that value.
boost::asio::awaitable<void> set_marked_unread(std::shared_ptr<Client> client, std::string room_id, bool on);

}  // namespace matrix::account
