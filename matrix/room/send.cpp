/*
 * Chooses between sending an event in the clear and encrypting it, from what the state store knows
 * or, when that is not enough, what the server says. For an encrypted room, send_event loads the
 * member list, reads the store again, picks the users with key_recipients, shares the room key
 * with them and only then encrypts. Both routes end in put_event under the caller's transaction
 * id. Store access goes through runtime::blocking, and the Encryption object remembers for which
 * rooms the members have been loaded.
 */
#include "matrix/room/send.hpp"

#include <array>
#include <set>

#include "matrix/client.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/crypto/random.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::room {
namespace {

namespace net = boost::asio;
using nlohmann::json;
constexpr const char* kLog = "matrix::room";

// What the store held about one room at one moment. `flagged` and `encryption` are kept apart
// because they can disagree: a flagged room without `encryption` must still not be sent to in the
// clear.
struct RoomCrypto {
  bool known = false;              // sync has stored the room
  std::optional<json> encryption;  // the m.room.encryption content, when the room has one
  bool flagged = false;            // the room record says encrypted
  std::optional<std::string> history_visibility;
  std::vector<json> members;
};

// Reads the store synchronously, so send_event runs it inside runtime::blocking. Content of the
// wrong shape leaves its field unset, just as a missing event does.
RoomCrypto read_room(store::StateStore& state, const std::string& room_id, bool with_members) {
  RoomCrypto out;
  if (auto info = state.room(room_id)) {
    out.known = true;
    out.flagged = info->encrypted;
  }
  if (auto e = state.state_event(room_id, "m.room.encryption", "")) {
    const auto content = e->find("content");
    if (content != e->end() && content->is_object() && content->contains("algorithm")) out.encryption = *content;
  }
  if (auto h = state.state_event(room_id, "m.room.history_visibility", "")) {
    const auto content = h->find("content");
    if (content != h->end() && content->is_object() && (*content)["history_visibility"].is_string())
      out.history_visibility = (*content)["history_visibility"].get<std::string>();
  }
  // Left out on the first read, so sending to an unencrypted room does not pay for reading its
  // member list.
  if (with_members) out.members = state.state_events(room_id, "m.room.member");
  return out;
}

// Sliding sync delivers only the members it needs to show events, so the full list is fetched
// once per room and run; member events that sync already stored are newer and stay.
net::awaitable<void> load_members(std::shared_ptr<Client> client, crypto::Encryption& encryption,
                                  std::shared_ptr<store::StateStore> state, std::string room_id) {
  if (encryption.members_loaded(room_id)) co_return;
  core::ApiRequest request;
  request.path = {"_matrix", "client", "v3", "rooms", room_id, "members"};
  request.query.emplace_back("not_membership", "leave");
  const json answer = co_await client->request(std::move(request));
  auto chunk = std::make_shared<std::vector<json>>();
  if (const auto c = answer.find("chunk"); c != answer.end() && c->is_array())
    for (const auto& e : *c)
      if (e.is_object() && e.value("type", "") == "m.room.member" && e.contains("state_key") &&
          e["state_key"].is_string())
        chunk->push_back(e);
  // The lambda gets plain pointers; what they point to is owned by this coroutine's parameters and
  // locals, which outlive the awaited call.
  store::StateStore* raw = state.get();
  const std::vector<json>* events = chunk.get();
  const std::string* room = &room_id;
  co_await runtime::blocking([raw, events, room] {
    raw->transaction([&] {
      for (const auto& e : *events)
        if (!raw->state_event(*room, "m.room.member", e["state_key"].get<std::string>()))
          raw->put_state_event(*room, e);
    });
  });
  // Set only once the events are stored: if the request or the transaction throws, the next send
  // tries again.
  encryption.set_members_loaded(room_id);
}

// A room sync has not stored yet (just joined): the server says whether it is encrypted.
net::awaitable<std::optional<json>> server_encryption_state(std::shared_ptr<Client> client, std::string room_id) {
  core::ApiRequest request;
  // The last, empty segment is the event's state key.
  request.path = {"_matrix", "client", "v3", "rooms", room_id, "state", "m.room.encryption", ""};
  // Uses send, not request, to get the response itself: a 404 means no encryption event and has to
  // be told apart before the body is parsed.
  const core::HttpResponse response = co_await client->send(std::move(request));
  if (response.status == 404) co_return std::nullopt;
  json content = core::json_from_response(response, "GET /state/m.room.encryption");
  if (!content.contains("algorithm")) co_return std::nullopt;
  co_return content;
}

net::awaitable<json> put_event(std::shared_ptr<Client> client, std::string room_id, std::string type, json content,
                               std::string txn_id) {
  core::ApiRequest request;
  request.method = core::Method::put;
  request.path = {"_matrix", "client", "v3", "rooms", room_id, "send", type, txn_id};
  request.body = std::move(content);
  request.repeat = core::Repeat::always;  // the transaction id makes a repeat harmless
  co_return co_await client->request(std::move(request));
}

}  // namespace

// Encodes 16 random bytes (128 bits) in the URL alphabet, as put_event makes the id a path
// segment.
std::string make_transaction_id() {
  std::array<std::uint8_t, 16> raw{};
  crypto::system_random().fill(raw);
  return crypto::base64url_encode(raw);
}

// Each setting is judged by itself, so a bad one does not discard the other. With a period of
// 3600000 and a message count of 0, the period is taken and the count keeps its default.
crypto::EncryptionSettings encryption_settings(const json& content) {
  crypto::EncryptionSettings s;
  if (!content.is_object()) return s;
  if (const auto p = content.find("rotation_period_ms"); p != content.end() && p->is_number_integer() &&
                                                          p->get<std::int64_t>() > 0)
    s.rotation_period_ms = p->get<std::int64_t>();
  if (const auto m = content.find("rotation_period_msgs"); m != content.end() && m->is_number_integer() &&
                                                            m->get<std::int64_t>() > 0)
    s.rotation_period_messages = m->get<std::uint64_t>();
  return s;
}

// Collects into a set, so the result is sorted and names a user once even if `members` repeats
// them. Entries without a text state key or an object content are skipped.
std::vector<std::string> key_recipients(const std::vector<json>& members,
                                        const std::optional<std::string>& history_visibility) {
  // A missing visibility also differs from "joined", so invited users are included by default.
  const bool invited_too = history_visibility != "joined";
  std::set<std::string> users;
  for (const auto& e : members) {
    if (!e.is_object() || !e.contains("state_key") || !e["state_key"].is_string()) continue;
    const auto content = e.find("content");
    if (content == e.end() || !content->is_object()) continue;
    const std::string membership = content->value("membership", "");
    if (membership == "join" || (invited_too && membership == "invite")) users.insert(e["state_key"].get<std::string>());
  }
  return {users.begin(), users.end()};
}

net::awaitable<SentEvent> send_event(std::shared_ptr<Client> client, std::string room_id, std::string type, json content,
                                     std::string txn_id) {
  const auto stores = client->extension<store::AccountStores>();
  if (!stores || !stores->state) throw Error(Error::Kind::state, "the client has no stores");
  // This copy stays in the coroutine frame, keeping `raw` valid across every suspension below.
  std::shared_ptr<store::StateStore> state = stores->state;
  // The blocking calls capture plain pointers only: g++ 12 destroys non-trivial captures of a
  // lambda inside co_await twice.
  store::StateStore* raw = state.get();
  const std::string* rid = &room_id;
  RoomCrypto room = co_await runtime::blocking([raw, rid] { return read_room(*raw, *rid, false); });
  // A room sync has not stored yet, or one whose record says encrypted before its m.room.encryption
  // event arrived (sync sends the state it needs later): the server says how it is encrypted.
  if (!room.known || (room.flagged && !room.encryption)) room.encryption = co_await server_encryption_state(client, room_id);

  // Needs both signs to be absent. A flagged room for which the server names no encryption goes on
  // to the algorithm check, where the empty name throws instead of letting the content out
  // unencrypted.
  if (!room.encryption && !room.flagged) {
    const json answer = co_await put_event(client, room_id, type, std::move(content), txn_id);
    co_return SentEvent{answer.value("event_id", ""), false};
  }

  const std::string algorithm = room.encryption ? room.encryption->value("algorithm", "") : "";
  if (algorithm != crypto::kMegolmAlgorithm)
    throw Error(Error::Kind::state, "the room uses an encryption algorithm this client cannot send with");
  auto encryption = client->extension<crypto::Encryption>();
  if (!encryption) throw Error(Error::Kind::state, "encryption is not set up for this client");

  co_await load_members(client, *encryption, state, room_id);
  // Saved because the second read replaces `room` whole, and the store may still lack the
  // encryption event that the server supplied.
  const std::optional<json> encryption_content = room.encryption;
  // Must follow load_members, so that the members it has just stored are among the key's
  // recipients.
  room = co_await runtime::blocking([raw, rid] { return read_room(*raw, *rid, true); });
  if (!room.encryption) room.encryption = encryption_content;
  std::vector<std::string> users = key_recipients(room.members, room.history_visibility);
  const crypto::EncryptionSettings settings = encryption_settings(*room.encryption);
  // Logged before the share because `users` is moved away there.
  VLOG_DEBUG(kLog, "sharing the room key of {} with {} users", room_id, users.size());
  co_await encryption->share_room_key(room_id, std::move(users), settings);
  // Takes the event's real type along with the content, since the request itself names only
  // m.room.encrypted.
  json encrypted = co_await encryption->encrypt_room_event(room_id, type, std::move(content));
  const std::string encrypted_type = "m.room.encrypted";
  const json answer = co_await put_event(client, room_id, encrypted_type, std::move(encrypted), txn_id);
  co_return SentEvent{answer.value("event_id", ""), true};
}

}  // namespace matrix::room
