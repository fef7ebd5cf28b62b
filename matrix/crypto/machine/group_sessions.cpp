/*
 * Holds the Megolm state of all rooms and records what has to be stored. Outgoing messages advance
 * the room's outbound session through encrypt; incoming ones go through decrypt, which finds the
 * inbound session and then checks the message index for replays. Changes are marked by key and
 * turned into JSON by take_changes, except new replay entries, which are queued whole. load reads
 * the same JSON back, so the field names in the record builders and in load have to stay the same.
 * Callers must check that a session exists before they call encrypt, mark_shared or decrypt, as
 * these use at() and throw std::out_of_range otherwise.
 */
#include "matrix/crypto/machine/group_sessions.hpp"

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "runtime/log.hpp"

namespace matrix::crypto {
namespace {

constexpr const char* kLog = "matrix::crypto";

}  // namespace

// The pointer stays valid while other rooms are added, because std::map does not move its nodes;
// drop_outbound for this room ends it.
GroupSessions::Outbound* GroupSessions::outbound(const std::string& room_id) {
  const auto it = outbound_.find(room_id);
  return it == outbound_.end() ? nullptr : &it->second;
}

// Replaces a session the room already has, along with its message count and its list of served
// devices, so the new key has to be shared with each device again.
GroupSessions::Outbound& GroupSessions::start_outbound(const std::string& room_id, Outbound session) {
  changed_outbound_.mark(room_id, "");
  return outbound_.insert_or_assign(room_id, std::move(session)).first->second;
}

void GroupSessions::drop_outbound(const std::string& room_id) {
  // The mark outlives the session, so take_changes finds no session for the room and reports
  // nullopt.
  if (outbound_.erase(room_id)) changed_outbound_.mark(room_id, "");
}

void GroupSessions::mark_shared(const std::string& room_id, const std::string& user, const std::string& device) {
  // The set ignores a repeated device, and the record is marked only when a device was really
  // added.
  if (outbound_.at(room_id).shared_with.insert({user, device}).second) changed_outbound_.mark(room_id, "");
}

Bytes GroupSessions::encrypt(const std::string& room_id, ByteView plaintext) {
  Outbound& o = outbound_.at(room_id);
  Bytes out = o.session.encrypt(plaintext);
  // share_room_key compares this count with the rotation limit. It is raised only after encryption
  // succeeded, so a throw leaves it as it was.
  ++o.messages;
  // Marked for every message, because encryption moves the ratchet on: a session reloaded from an
  // older record would use message indexes a second time.
  changed_outbound_.mark(room_id, "");
  return out;
}

bool GroupSessions::add_inbound(const std::string& room_id, megolm::InboundGroupSession session, std::string sender_key,
                                std::string sender_ed25519) {
  // The key is built before the session is moved away below. The session id comes from the session
  // itself, so it cannot disagree with the key material.
  auto key = std::make_pair(room_id, session.session_id());
  const auto it = inbound_.find(key);
  if (it != inbound_.end()) {
    if (it->second.sender_key != sender_key) {
      VLOG_WARN(kLog, "ignored a room key for session {} from a different sender", key.second);
      return false;
    }
    // A lower first index can read more messages. If we hold a copy from index 5, one from index 3
    // replaces it, while one from 5 or 8 is turned down.
    if (it->second.session.first_known_index() <= session.first_known_index()) return false;
  }
  // Must come before the next line, which moves the key's strings into the map.
  changed_inbound_.mark(key.first, key.second);
  inbound_.insert_or_assign(std::move(key), Inbound{std::move(session), std::move(sender_key), std::move(sender_ed25519)});
  return true;
}

const GroupSessions::Inbound* GroupSessions::inbound(const std::string& room_id, const std::string& session_id) const {
  const auto it = inbound_.find({room_id, session_id});
  return it == inbound_.end() ? nullptr : &it->second;
}

megolm::InboundGroupSession::Decrypted GroupSessions::decrypt(const std::string& room_id, const std::string& session_id,
                                                              ByteView ciphertext, const std::string& event_id,
                                                              std::int64_t ts) {
  Inbound& in = inbound_.at({room_id, session_id});
  // Read before decrypting, since a successful decryption can change it and the comparison below
  // needs the earlier value.
  const bool was_verified = in.session.is_verified();
  megolm::InboundGroupSession::Decrypted d = in.session.decrypt(ciphertext);
  // The session itself changes only when a message first proves it; the ratchet it keeps to
  // read in order faster is rebuilt after a restart, so it is not worth a write per message.
  if (in.session.is_verified() != was_verified) changed_inbound_.mark(room_id, session_id);
  // The index is known only after decryption, so the replay check comes second. When check returns
  // true, the entry is queued so that take_changes stores it and the index stays known after a
  // restart.
  if (replay_.check(session_id, d.message_index, event_id, ts)) new_replay_entries_.push_back({session_id, d.message_index, event_id, ts});
  return d;
}

void GroupSessions::set_withheld(const std::string& room_id, const std::string& session_id, const std::string& code) {
  auto& stored = withheld_[{room_id, session_id}];
  // A repeated notice with the same code causes no write; a different code replaces the old one.
  if (stored == code) return;
  stored = code;
  changed_withheld_.mark(room_id, session_id);
}

std::optional<std::string> GroupSessions::withheld(const std::string& room_id, const std::string& session_id) const {
  const auto it = withheld_.find({room_id, session_id});
  if (it == withheld_.end()) return std::nullopt;
  return it->second;
}

bool GroupSessions::note_no_olm(const std::string& user, const std::string& device) {
  // The set decides and remembers in one step, so a second call for the same device returns false.
  if (!no_olm_notified_.insert({user, device}).second) return false;
  changed_no_olm_.mark(user, device);
  return true;
}

// ---------------------------------------------------------------- records

std::optional<std::string> GroupSessions::inbound_record(const std::string& room, const std::string& session_id) const {
  const Inbound* in = inbound(room, session_id);
  if (!in) return std::nullopt;
  // Stores the session in its initial form and not at the point reached by reading, which is why
  // decrypt need not mark the record for each message.
  return nlohmann::json{{"room_id", room},
                        {"sender_key", in->sender_key},
                        {"sender_ed25519", in->sender_ed25519},
                        {"session", base64_encode(in->session.serialise_initial())}}
      .dump();
}

std::optional<std::string> GroupSessions::outbound_record(const std::string& room) const {
  const auto it = outbound_.find(room);
  if (it == outbound_.end()) return std::nullopt;
  const Outbound& g = it->second;
  // Starts as an explicit array, so a session shared with nobody is written as [] and each device
  // as a two-element array, the shape that load reads by position.
  nlohmann::json shared = nlohmann::json::array();
  for (const auto& [u, d] : g.shared_with) shared.push_back({u, d});
  return nlohmann::json{{"room_id", room},
                        {"session", base64_encode(g.session.serialise())},
                        {"created_ms", g.created_ms},
                        {"messages", g.messages},
                        {"shared_with", shared}}
      .dump();
}

namespace {
std::string replay_record(const megolm::ReplayGuard::Entry& e) {
  return nlohmann::json{{"session_id", e.session_id}, {"index", e.index}, {"event_id", e.event_id}, {"ts", e.origin_server_ts}}.dump();
}
std::string pair_record(const char* first_name, const std::string& first, const char* second_name, const std::string& second) {
  return nlohmann::json{{first_name, first}, {second_name, second}}.dump();
}
}  // namespace

void GroupSessions::take_changes(StateChanges& out) {
  for (const auto& [room, id] : changed_inbound_.take()) out.records[{inbound_collection, room, id}] = inbound_record(room, id);
  for (const auto& [room, unused] : changed_outbound_.take()) out.records[{outbound_collection, room, ""}] = outbound_record(room);
  // The exchange empties the queue as it is read, so each entry is handed out once. The index is
  // part of the record key, giving every message index of a session its own record.
  for (const auto& e : std::exchange(new_replay_entries_, {}))
    out.records[{replay_collection, e.session_id, std::to_string(e.index)}] = replay_record(e);
  for (const auto& [room, session] : changed_withheld_.take()) {
    std::optional<std::string> text;
    if (const auto code = withheld(room, session))
      text = nlohmann::json{{"room_id", room}, {"session_id", session}, {"code", *code}}.dump();
    out.records[{withheld_collection, room, session}] = std::move(text);
  }
  for (const auto& [user, device] : changed_no_olm_.take())
    out.records[{no_olm_collection, user, device}] = pair_record("user_id", user, "device_id", device);
}

// Writes the full state without using up the marks or the replay queue, so a later take_changes
// still reports them. Replay entries come from the guard itself, as the queue holds only those not
// yet taken.
void GroupSessions::all_records(StateChanges& out) const {
  for (const auto& [key, in] : inbound_) out.records[{inbound_collection, key.first, key.second}] = inbound_record(key.first, key.second);
  for (const auto& [room, g] : outbound_) out.records[{outbound_collection, room, ""}] = outbound_record(room);
  for (const auto& e : replay_.entries())
    out.records[{replay_collection, e.session_id, std::to_string(e.index)}] = replay_record(e);
  for (const auto& [key, code] : withheld_)
    out.records[{withheld_collection, key.first, key.second}] =
        nlohmann::json{{"room_id", key.first}, {"session_id", key.second}, {"code", code}}.dump();
  for (const auto& [user, device] : no_olm_notified_)
    out.records[{no_olm_collection, user, device}] = pair_record("user_id", user, "device_id", device);
}

void GroupSessions::load(const StoredRecords& stored) {
  // Parses each text of one collection and passes it to fn. A collection that is absent counts as
  // empty.
  auto each = [&](const char* collection, auto&& fn) {
    if (const auto it = stored.find(collection); it != stored.end())
      for (const auto& text : it->second) fn(nlohmann::json::parse(text));
  };
  each(inbound_collection, [&](const nlohmann::json& j) {
    auto session = megolm::InboundGroupSession::deserialise(base64_decode(j.at("session").get<std::string>()));
    // Taken from the restored session, as the record does not store it separately, and before the
    // session is moved into the map.
    std::string id = session.session_id();
    inbound_.insert_or_assign({j.at("room_id").get<std::string>(), std::move(id)},
                              Inbound{std::move(session), j.at("sender_key").get<std::string>(), j.at("sender_ed25519").get<std::string>()});
  });
  each(outbound_collection, [&](const nlohmann::json& j) {
    Outbound g{megolm::OutboundGroupSession::deserialise(base64_decode(j.at("session").get<std::string>())),
               j.at("created_ms").get<std::int64_t>(), j.at("messages").get<std::uint64_t>(), {}};
    for (const auto& pair : j.at("shared_with")) g.shared_with.insert({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    outbound_.insert_or_assign(j.at("room_id").get<std::string>(), std::move(g));
  });
  each(replay_collection, [&](const nlohmann::json& j) {
    // Restoring goes straight to the guard and not through the queue, so loaded entries are not
    // written out again.
    replay_.restore({j.at("session_id").get<std::string>(), j.at("index").get<std::uint32_t>(), j.at("event_id").get<std::string>(),
                     j.at("ts").get<std::int64_t>()});
  });
  each(withheld_collection, [&](const nlohmann::json& j) {
    withheld_[{j.at("room_id").get<std::string>(), j.at("session_id").get<std::string>()}] = j.at("code").get<std::string>();
  });
  each(no_olm_collection, [&](const nlohmann::json& j) {
    no_olm_notified_.insert({j.at("user_id").get<std::string>(), j.at("device_id").get<std::string>()});
  });
}

}  // namespace matrix::crypto
