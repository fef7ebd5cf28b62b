#pragma once
// Sending one event into a room. In a room whose state says it is encrypted, the members'
// devices get the room key first (device lists queried, Olm sessions set up, the key sent to
// each device as the room's rotation settings allow) and the event goes out as m.room.encrypted;
// elsewhere it goes out as it is.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/crypto/machine/machine.hpp"

namespace matrix {
class Client;
}

namespace matrix::room {

// A fresh transaction id for PUT /send.
std::string make_transaction_id();

// The rotation settings in an m.room.encryption content (the defaults for what it leaves out or
// gives in a form that does not fit).
crypto::EncryptionSettings encryption_settings(const nlohmann::json& encryption_content);

// The users a room key goes to: joined members, and invited ones unless the room's history is
// visible only from joining. `members` are m.room.member state events.
std::vector<std::string> key_recipients(const std::vector<nlohmann::json>& members,
                                        const std::optional<std::string>& history_visibility);

struct SentEvent {
  std::string event_id;
  bool encrypted = false;
};

// Sends `type`/`content` into the room under `txn_id`. Throws matrix::Error: refused by the
// server, or (state) an encrypted room without encryption set up or with an algorithm we
// cannot encrypt with; nothing goes out in the clear in an encrypted room.
boost::asio::awaitable<SentEvent> send_event(std::shared_ptr<Client> client, std::string room_id, std::string type,
                                             nlohmann::json content, std::string txn_id);

}  // namespace matrix::room
