/*
 * Ties the account, device lists, Olm sessions and Megolm sessions together into one end-to-end
 * encryption state. Requests are built here and kept in pending_ until mark_request_as_sent brings
 * the answer, which is then passed to the part that asked. To send in a room, the caller gets
 * missing Olm sessions, shares the room key and then encrypts; on receipt, receive_sync_changes
 * takes in room keys that decrypt_room_event later uses. The parts keep their own change marks,
 * and take_changes gathers them for storage.
 */
#include "matrix/crypto/machine/machine.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "matrix/core/json.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/canonical_json.hpp"
#include "matrix/crypto/error.hpp"
#include "runtime/log.hpp"

namespace matrix::crypto {
namespace {

constexpr const char* kLog = "matrix::crypto";
// Used both as the algorithm asked for in a claim and as the prefix a returned key id must have.
constexpr const char* kSignedCurve = "signed_curve25519";
// Upper limit of room-key messages in one request. With 600 devices to serve, share_room_key makes
// requests of 250, 250 and 100.
constexpr std::size_t kMaxDevicesPerToDeviceRequest = 250;



[[noreturn]] void reject(const std::string& why) { throw CryptoError(CryptoError::Kind::malformed, why); }

}  // namespace

OlmMachine OlmMachine::create(std::string user_id, std::string device_id, RandomSource& random) {
  OlmMachine m(random, AccountKeys::create(std::move(user_id), std::move(device_id), random));
  // The id is read back from the machine because the parameter was moved into the account above.
  m.devices_.track({m.user_id()});  // our own other devices matter from the start
  return m;
}

const std::vector<std::string>& OlmMachine::collections() {
  static const std::vector<std::string> all = {
      AccountKeys::collection,           DeviceTracker::users_collection,      DeviceTracker::devices_collection,
      OlmSessions::collection,           GroupSessions::inbound_collection,    GroupSessions::outbound_collection,
      GroupSessions::replay_collection,  GroupSessions::withheld_collection,   GroupSessions::no_olm_collection};
  return all;
}

OlmMachine OlmMachine::from_records(const StoredRecords& stored, RandomSource& random) {
  const auto account = stored.find(AccountKeys::collection);
  // Exactly one account record is required: with none there is no identity to restore, and with
  // two there is no telling which one is ours.
  if (account == stored.end() || account->second.size() != 1) reject("stored encryption state has no account");
  OlmMachine m(random, AccountKeys::from_record(account->second.front()));
  // The parts let JSON exceptions through, so they are caught here and callers see damaged records
  // as a CryptoError of kind malformed.
  try {
    m.devices_.load(stored);
    m.olm_.load(stored);
    m.groups_.load(stored);
  } catch (const nlohmann::json::exception& e) {
    reject(std::string("stored encryption state is damaged: ") + e.what());
  }
  return m;
}

OlmMachine OlmMachine::import_state(const nlohmann::json& state, RandomSource& random) {
  // The whole-state layout of version 1, turned into records.
  using nlohmann::json;
  StoredRecords r;
  try {
    // reject throws a CryptoError, which the JSON handler below does not catch, so this message
    // reaches the caller unchanged.
    if (state.at("version") != 1) reject("unknown state version");
    // Field names here and in the records below must be those that each part's loader reads, since
    // the result goes through from_records like any stored state.
    r[AccountKeys::collection].push_back(json{{"user_id", state.at("user_id")},
                                              {"device_id", state.at("device_id")},
                                              {"account", state.at("account")},
                                              {"device_keys_uploaded", state.at("device_keys_uploaded")},
                                              {"server_key_count", nullptr},
                                              {"fallback_needed", state.at("fallback_needed")}}
                                             .dump());
    for (const auto& [user, outdated] : state.at("tracked_users").items())
      r[DeviceTracker::users_collection].push_back(json{{"user_id", user}, {"outdated", outdated}}.dump());
    for (const auto& [user, list] : state.at("devices").items())
      for (const auto& [id, keys] : list.items())
        r[DeviceTracker::devices_collection].push_back(json{{"user_id", user}, {"device_id", id}, {"keys", keys}}.dump());
    for (const auto& [peer, list] : state.at("olm_sessions").items()) {
      // Turns list order into a falling counter: three sessions get 3, 2 and 1, so the most
      // recently used one carries the highest number.
      std::uint64_t used = list.size();  // the list was most recently used first
      for (const auto& s : list) r[OlmSessions::collection].push_back(json{{"peer", peer}, {"session", s}, {"used", used--}}.dump());
    }
    for (const auto& g : state.at("inbound_group_sessions")) r[GroupSessions::inbound_collection].push_back(g.dump());
    for (const auto& [room, g] : state.at("outbound_group_sessions").items()) {
      // Copied because the state is const and the room id, which was only the key of the outer
      // object, has to be added to the record.
      json record = g;
      record["room_id"] = room;
      r[GroupSessions::outbound_collection].push_back(record.dump());
    }
    // Replay entries, withheld notices and notified devices are plain arrays in this layout, so
    // their fields are taken by position.
    for (const auto& e : state.at("replay_guard"))
      r[GroupSessions::replay_collection].push_back(
          json{{"session_id", e.at(0)}, {"index", e.at(1)}, {"event_id", e.at(2)}, {"ts", e.at(3)}}.dump());
    for (const auto& w : state.at("withheld"))
      r[GroupSessions::withheld_collection].push_back(json{{"room_id", w.at(0)}, {"session_id", w.at(1)}, {"code", w.at(2)}}.dump());
    for (const auto& n : state.at("no_olm_notified"))
      r[GroupSessions::no_olm_collection].push_back(json{{"user_id", n.at(0)}, {"device_id", n.at(1)}}.dump());
  } catch (const nlohmann::json::exception& e) {
    reject(std::string("stored encryption state is damaged: ") + e.what());
  }
  return from_records(r, random);
}

OwnIdentity OlmMachine::own_identity() const {
  return {user_id(), device_id(), identity_curve25519(), identity_ed25519()};
}

std::string OlmMachine::next_request_id() {
  // Twelve bytes encode to exactly 16 base64url characters, with no need for padding. Random ids
  // make a clash between pending requests practically impossible.
  std::array<std::uint8_t, 12> raw{};
  random_->fill(raw);
  return base64url_encode(raw);
}

bool OlmMachine::pending(OutgoingRequest::Type type) const {
  return std::any_of(pending_.begin(), pending_.end(), [type](const auto& p) { return p.second.request.type() == type; });
}

// ---------------------------------------------------------------- requests

std::vector<OutgoingRequest> OlmMachine::outgoing_requests(std::int64_t now_ms) {
  // Never while an upload is in flight: its answer marks every key we hold as published.
  if (!pending(OutgoingRequest::Type::keys_upload)) {
    // Comes before upload_due so that keys made just now are taken into account in that decision
    // and in the request.
    account_.top_up(*random_);
    if (account_.upload_due()) {
      OutgoingRequest r{next_request_id(), account_.upload_request()};
      // pending_ keeps a copy of the request, because handling the answer later needs to know what
      // exactly was sent.
      pending_.emplace(r.id, Pending{r, now_ms});
    }
  }
  // One query at a time, since query_due would name the same users again until the first answer
  // has been handled. The time stored here becomes the start of the pause for users whom the
  // server leaves out.
  if (!pending(OutgoingRequest::Type::keys_query))
    if (auto query = devices_.query_due(now_ms)) {
      OutgoingRequest r{next_request_id(), std::move(*query)};
      pending_.emplace(r.id, Pending{r, now_ms});
    }
  std::vector<OutgoingRequest> out;
  // Also returns requests from earlier calls that have had no answer yet, with the same ids, so a
  // failed one is retried by calling again. Claims and to-device requests are left out because
  // get_missing_sessions and share_room_key hand those to the caller directly.
  for (const auto& [id, p] : pending_)
    if (p.request.type() == OutgoingRequest::Type::keys_upload || p.request.type() == OutgoingRequest::Type::keys_query)
      out.push_back(p.request);
  return out;
}

void OlmMachine::mark_request_as_sent(std::string_view request_id, const nlohmann::json& response) {
  const auto it = pending_.find(std::string(request_id));
  // An unknown id is ignored, so reporting the same request twice has no further effect.
  if (it == pending_.end()) return;
  // Moved out and erased before the answer is handled, so an exception from a handler cannot leave
  // the request pending and block new ones of its type.
  const Pending done = std::move(it->second);
  pending_.erase(it);
  switch (done.request.type()) {
    case OutgoingRequest::Type::keys_upload: account_.uploaded(done.request.as<KeysUploadRequest>(), response); break;
    case OutgoingRequest::Type::keys_query:
      devices_.handle_query(done.request.as<KeysQueryRequest>(), response, done.made_ms, own_identity());
      break;
    case OutgoingRequest::Type::keys_claim: handle_keys_claim(response); break;
    // Nothing to read from the answer: share_room_key has already recorded which devices were
    // served.
    case OutgoingRequest::Type::to_device: break;
  }
}

// ---------------------------------------------------------------- device lists

void OlmMachine::update_tracked_users(const std::vector<std::string>& user_ids) { devices_.track(user_ids); }

// Returns a copy, because the tracker's own pointer can dangle after the next query answer.
std::optional<Device> OlmMachine::device(std::string_view user_id, std::string_view device_id) const {
  const Device* d = devices_.device(user_id, device_id);
  if (!d) return std::nullopt;
  return *d;
}

// ---------------------------------------------------------------- Olm sessions

std::optional<OutgoingRequest> OlmMachine::get_missing_sessions(const std::vector<std::string>& user_ids) {
  // Collects the devices with which no Olm session exists yet. Only devices already in the tracker
  // are seen, so a user whose list has not been fetched adds nothing to the claim.
  KeysClaimRequest claim;
  for (const auto& user : user_ids)
    for (const Device& d : devices_.devices(user)) {
      // This device needs no Olm session with itself; share_room_key leaves it out in the same
      // way.
      if (user == user_id() && d.device_id == device_id()) continue;
      if (olm_.has_session(d.curve25519_key)) continue;
      claim.one_time_keys[user][d.device_id] = kSignedCurve;
    }
  if (claim.one_time_keys.empty()) return std::nullopt;
  OutgoingRequest r{next_request_id(), std::move(claim)};
  // The time is 0 because the handling of a claim answer does not use it.
  pending_.emplace(r.id, Pending{r, 0});
  return r;
}

void OlmMachine::handle_keys_claim(const nlohmann::json& response) {
  const auto* claimed = core::member_at(response, "one_time_keys");
  // A malformed answer creates no sessions and is not an error; the devices concerned appear again
  // in the next get_missing_sessions.
  if (!claimed || !claimed->is_object()) return;
  for (const auto& [user, by_device] : claimed->items()) {
    if (!by_device.is_object()) continue;
    for (const auto& [device_id, keys] : by_device.items()) {
      // Caught per device, so one bad key does not cost the other devices their sessions.
      try {
        const Device* d = devices_.device(user, device_id);
        if (!d) reject("claimed a key for an unknown device");
        if (!keys.is_object() || keys.empty()) reject("no key returned");
        // One key was asked for per device, so only the first entry is looked at.
        const std::string key_id = keys.begin().key();
        const nlohmann::json& key_object = keys.begin().value();
        if (key_id.rfind(std::string(kSignedCurve) + ":", 0) != 0) reject("unexpected key algorithm");
        const auto key = core::get_string(key_object, "key");
        if (!key) reject("key object has no key");
        // The signing key comes from our checked device list and not from the answer; otherwise
        // the server could supply a one-time key of its own and read what we send.
        if (!verify_json_signature(key_object, d->ed25519_key, user, "ed25519:" + device_id))
          reject("one-time key signature does not verify");
        // The session is filed under the device's identity key, the same key that has_session and
        // encrypt_to_device look up.
        olm_.add(d->curve25519_key,
                 account_.account().create_outbound_session(base64_decode_key(d->curve25519_key), base64_decode_key(*key), *random_));
      } catch (const CryptoError& e) {
        VLOG_WARN(kLog, "no Olm session with {} {}: {}", user, device_id, e.what());
      }
    }
  }
}

nlohmann::json OlmMachine::encrypt_to_device(const Device& device, std::string_view type, const nlohmann::json& content) {
  // The caller must have claimed a key first. share_room_key relies on this exception to tell
  // which devices cannot be reached.
  if (!olm_.has_session(device.curve25519_key))
    throw CryptoError(CryptoError::Kind::unknown_key, "no Olm session with " + device.user_id + " " + device.device_id);
  // Names both sides inside the encrypted part, so the receiver can detect a message that was
  // passed on under another sender or to another device; decrypt_to_device makes the matching
  // checks. The double braces around a single pair make an object, where single braces would make
  // an array.
  const nlohmann::json payload = {
      {"sender", user_id()},
      {"sender_device", device_id()},
      {"keys", {{"ed25519", identity_ed25519()}}},
      {"recipient", device.user_id},
      {"recipient_keys", {{"ed25519", device.ed25519_key}}},
      {"type", type},
      {"content", content},
  };
  const olm::Message m = olm_.encrypt(device.curve25519_key, as_bytes(payload.dump()), *random_);
  // The ciphertext is keyed by the receiver's curve25519 key, which is how a device finds its own
  // part of the event.
  return {
      {"algorithm", kOlmAlgorithm},
      {"sender_key", identity_curve25519()},
      {"ciphertext", {{device.curve25519_key, {{"type", static_cast<int>(m.type)}, {"body", base64_encode(m.body)}}}}},
  };
}

// Unwraps one Olm event in three stages: check the outer fields, decrypt, then compare the claims
// in the payload with the outer event and our own keys. Each refused check throws, and
// receive_sync_changes then drops the event.
DecryptedToDevice OlmMachine::decrypt_to_device(const nlohmann::json& event) {
  const auto sender = core::get_string(event, "sender");
  const auto* content = core::member_at(event, "content");
  if (!sender || !content) reject("to-device event lacks sender or content");
  // A missing algorithm gives an empty optional, which is unequal to any text, so it is refused
  // here as well. The payload checks below rely on the same rule.
  if (core::get_string(*content, "algorithm") != kOlmAlgorithm) reject("not an Olm-encrypted event");
  const auto sender_key = core::get_string(*content, "sender_key");
  const auto* ciphertext = core::member_at(*content, "ciphertext");
  if (!sender_key || !ciphertext) reject("encrypted event lacks sender_key or ciphertext");
  const auto* mine = core::member_at(*ciphertext, identity_curve25519().c_str());
  if (!mine) reject("encrypted event holds nothing for this device");
  const auto* type_field = core::member_at(*mine, "type");
  const auto body = core::get_string(*mine, "body");
  if (!type_field || !type_field->is_number_integer() || !body) reject("malformed Olm ciphertext");
  const int type = type_field->get<int>();
  // Checked before the cast below, so that no value outside the two known message types becomes a
  // MessageType.
  if (type != 0 && type != 1) reject("unknown Olm message type");
  const olm::Message message{static_cast<olm::MessageType>(type), base64_decode(*body)};

  // Nothing is kept unless the payload also passes the checks below.
  OlmSessions::Decrypted decrypted = olm_.decrypt(*sender_key, message, account_.account());

  nlohmann::json payload = core::parse_network_json(
      std::string_view(reinterpret_cast<const char*>(decrypted.plaintext.data()), decrypted.plaintext.size()));
  // The parser reports bad input through a discarded value and not by throwing, so this test must
  // come before any field is read.
  if (payload.is_discarded()) reject("decrypted payload is not JSON");
  // Who sent it, to whom, and with which signing key, as the payload itself claims; each claim
  // must agree with what the server and our device list say.
  if (core::get_string(payload, "sender") != *sender) reject("payload names another sender");
  // Without this and the next check, a message meant for someone else could be encrypted anew to
  // us and appear to be addressed to us.
  if (core::get_string(payload, "recipient") != user_id()) reject("payload is for another user");
  const auto* recipient_keys = core::member_at(payload, "recipient_keys");
  if (!recipient_keys || core::get_string(*recipient_keys, "ed25519") != identity_ed25519())
    reject("payload is for another device");
  const auto* keys = core::member_at(payload, "keys");
  const auto claimed_ed = keys ? core::get_string(*keys, "ed25519") : std::nullopt;
  if (!claimed_ed) reject("payload carries no sender signing key");
  // A sending device we do not know is let through, since its list may not have been fetched yet.
  // The signing key returned is then only the sender's claim.
  if (const Device* known = devices_.find_by_curve_key(*sender, *sender_key); known && known->ed25519_key != *claimed_ed)
    reject("payload claims a signing key that is not the sending device's");
  const auto type_name = core::get_string(payload, "type");
  const auto* inner = core::member_at(payload, "content");
  if (!type_name || !inner || !inner->is_object()) reject("payload lacks type or content");

  // Last step on purpose: it commits the session state that decrypt only prepared, so a message
  // failing a check above changes nothing stored.
  olm_.keep(std::move(decrypted), account_);
  return {*sender, *sender_key, *claimed_ed, *type_name, *inner};
}

// ---------------------------------------------------------------- sync

SyncOutcome OlmMachine::receive_sync_changes(const SyncChanges& changes) {
  SyncOutcome outcome;
  // Marking comes before forgetting, so a user named in both lists ends up no longer followed.
  devices_.mark_changed(changes.changed_users);
  devices_.forget(changes.left_users, user_id());
  // Passed on at each sync, so that the next outgoing_requests call decides about uploads from the
  // server's latest key counts.
  account_.server_reported(changes.one_time_key_counts, changes.unused_fallback_key_types);

  for (const auto& event : changes.to_device_events) {
    const auto type = core::get_string(event, "type");
    if (type == "m.room_key.withheld") {
      const auto* c = core::member_at(event, "content");
      const auto room = c ? core::get_string(*c, "room_id") : std::nullopt;
      const auto session = c ? core::get_string(*c, "session_id") : std::nullopt;
      const auto code = c ? core::get_string(*c, "code") : std::nullopt;
      // Stored only when complete. The code ends up in the error text of decrypt_room_event if the
      // key for that session is still missing.
      if (room && session && code) groups_.set_withheld(*room, *session, *code);
    }
    // Unencrypted events, including the withheld notices read above, go to the caller unchanged.
    // An m.room_key that arrives in the clear also leaves here, so only keys that came through Olm
    // are ever taken in.
    if (type != "m.room.encrypted") {
      outcome.to_device_events.push_back(event);
      continue;
    }
    // A failure drops just this event, and the rest of the sync is still processed.
    try {
      DecryptedToDevice d = decrypt_to_device(event);
      if (d.type == "m.room_key") handle_room_key(d, outcome);
      // The caller gets the decrypted type and content in place of the ciphertext. A room key is
      // listed here too, even if handle_room_key turned it down.
      outcome.to_device_events.push_back({{"sender", d.sender}, {"type", d.type}, {"content", d.content}});
    } catch (const matrix::Error& e) {
      VLOG_WARN(kLog, "dropped an encrypted to-device event from {}: {}", core::get_string(event, "sender").value_or("?"),
                e.what());
    }
  }
  return outcome;
}

// ---------------------------------------------------------------- Megolm

void OlmMachine::handle_room_key(const DecryptedToDevice& event, SyncOutcome& outcome) {
  const auto algorithm = core::get_string(event.content, "algorithm");
  const auto room_id = core::get_string(event.content, "room_id");
  const auto session_id = core::get_string(event.content, "session_id");
  const auto session_key = core::get_string(event.content, "session_key");
  // A missing algorithm also compares unequal, so all four fields are known to be present after
  // this test.
  if (algorithm != kMegolmAlgorithm || !room_id || !session_id || !session_key) {
    VLOG_WARN(kLog, "ignored a malformed room key from {}", event.sender);
    return;
  }
  try {
    auto session = megolm::InboundGroupSession::from_session_key(*session_key);
    // The id announced by the sender must be the one derived from the key; otherwise the caller
    // would be told of a key under an id that no lookup finds.
    if (session.session_id() != *session_id) reject("session id does not match the key");
    // Read now, because the session is moved away on the next line.
    const std::uint32_t first = session.first_known_index();
    // Files the key under the sender's keys from the Olm message and not under anything in the
    // content, which the sender could fill in freely.
    groups_.add_inbound(*room_id, std::move(session), event.sender_curve25519_key, event.sender_ed25519_key);
    outcome.room_keys.push_back({*room_id, *session_id, event.sender_curve25519_key, first});
  } catch (const CryptoError& e) {
    VLOG_WARN(kLog, "rejected a room key from {}: {}", event.sender, e.what());
  }
}

// Makes sure the room has a usable outbound session and builds the messages that hand its key to
// each device not yet served. Calling it again with the same users makes requests only for devices
// that are new or could not be reached before.
std::vector<OutgoingRequest> OlmMachine::share_room_key(const std::string& room_id, const std::vector<std::string>& user_ids,
                                                        const EncryptionSettings& settings, std::int64_t now_ms) {
  GroupSessions::Outbound* group = groups_.outbound(room_id);
  // Either limit alone forces a new session. With a limit of 100 messages, a count of 99 keeps the
  // old one and 100 replaces it.
  if (group && (now_ms - group->created_ms >= settings.rotation_period_ms ||
                group->messages >= settings.rotation_period_messages))
    group = nullptr;
  if (!group) {
    GroupSessions::Outbound fresh{megolm::OutboundGroupSession::create(*random_), now_ms, 0, {}};
    // Our own copy, so we can read what we send.
    groups_.add_inbound(room_id, megolm::InboundGroupSession::from_session_key(fresh.session.session_key()),
                        identity_curve25519(), identity_ed25519());
    // Only now may fresh be moved, as its session key was still needed for our own copy above. No
    // device has been served yet, so the loop below sends the key to all of them.
    group = &groups_.start_outbound(room_id, std::move(fresh));
  }
  const std::string session_id = group->session.session_id();
  const nlohmann::json room_key = {{"algorithm", kMegolmAlgorithm},
                                   {"room_id", room_id},
                                   {"session_id", session_id},
                                   {"session_key", group->session.session_key()}};

  std::vector<OutgoingRequest> requests;
  ToDeviceRequest keys{"m.room.encrypted"};
  ToDeviceRequest withheld{"m.room_key.withheld"};
  std::size_t in_batch = 0;
  // Stores a batch as a pending request, adds it to the result and empties the batch so that it
  // can be filled again. The type given at construction stays.
  auto send = [&](ToDeviceRequest& batch) {
    OutgoingRequest r{next_request_id(), batch};
    pending_.emplace(r.id, Pending{r, now_ms});
    requests.push_back(std::move(r));
    batch.messages = nlohmann::json::object();
  };
  // The set removes repeated user names and gives a fixed order.
  for (const auto& user : std::set<std::string>(user_ids.begin(), user_ids.end())) {
    for (const Device& d : devices_.devices(user)) {
      if (user == user_id() && d.device_id == device_id()) continue;
      if (group->shared_with.contains({user, d.device_id})) continue;
      try {
        // The right side is evaluated first, so when encryption throws, no empty entry for the
        // device is left behind in the batch.
        keys.messages[user][d.device_id] = encrypt_to_device(d, "m.room_key", room_key);
      } catch (const CryptoError& e) {
        VLOG_DEBUG(kLog, "room key for {} not sent to {} {}: {}", room_id, user, d.device_id, e.what());
        // Tell a device we cannot reach over Olm why it gets no keys, once per device.
        if (groups_.note_no_olm(user, d.device_id))
          withheld.messages[user][d.device_id] = {{"algorithm", kMegolmAlgorithm},
                                                  {"room_id", room_id},
                                                  {"session_id", session_id},
                                                  {"sender_key", identity_curve25519()},
                                                  {"from_device", device_id()},
                                                  {"code", "m.no_olm"},
                                                  {"reason", "Unable to establish a secure channel."}};
        // The device is neither marked as served nor counted, so a later call tries it again, by
        // which time a session may exist. The notice alone is limited to once.
        continue;
      }
      // Recorded as soon as the message is built, not when delivery is confirmed, so the requests
      // returned are the only ones carrying this key to these devices.
      groups_.mark_shared(room_id, user, d.device_id);
      // Counts devices over all users, so one user's devices may be spread over two requests.
      if (++in_batch == kMaxDevicesPerToDeviceRequest) {
        send(keys);
        in_batch = 0;
      }
    }
  }
  // Sends the remainder. After exactly 250 devices the counter is back at 0 and no empty request
  // is made.
  if (in_batch) send(keys);
  // The notices need a request of their own, because they have a different event type and are not
  // encrypted.
  if (!withheld.messages.empty()) send(withheld);
  return requests;
}

nlohmann::json OlmMachine::encrypt_room_event(const std::string& room_id, std::string_view type, const nlohmann::json& content) {
  GroupSessions::Outbound* group = groups_.outbound(room_id);
  // share_room_key must have run for this room first, as it alone creates the session. Rotation is
  // decided there too, so it should be called before sending and not just once per room.
  if (!group) throw matrix::Error(matrix::Error::Kind::state, "the room key has not been shared yet");
  const std::string session_id = group->session.session_id();
  // The room id goes inside the encrypted part so that the receiver can notice when the server
  // moves the event to another room.
  const nlohmann::json payload = {{"type", type}, {"content", content}, {"room_id", room_id}};
  // Also raises the session's message count and marks it for storage, so each call uses up one
  // message index.
  const Bytes ciphertext = groups_.encrypt(room_id, as_bytes(payload.dump()));
  nlohmann::json out = {{"algorithm", kMegolmAlgorithm},
                        {"ciphertext", base64_encode(ciphertext)},
                        {"sender_key", identity_curve25519()},
                        {"session_id", session_id},
                        {"device_id", device_id()}};
  // Relations stay visible to the server so it can aggregate them.
  if (content.is_object() && content.contains("m.relates_to")) out["m.relates_to"] = content["m.relates_to"];
  return out;
}

// Finds the session, decrypts, checks the payload and returns a copy of the event with its type
// and content replaced. Expected failures are turned into a DecryptionError whose reason tells the
// caller whether waiting for a key could help.
DecryptedRoomEvent OlmMachine::decrypt_room_event(const std::string& room_id, const nlohmann::json& event) {
  using R = DecryptionError::Reason;
  const auto* content = core::member_at(event, "content");
  if (!content || !content->is_object()) throw DecryptionError(R::malformed, "The event has no content");
  if (core::get_string(*content, "algorithm") != kMegolmAlgorithm)
    throw DecryptionError(R::unsupported_algorithm, "The event uses an unsupported encryption algorithm");
  const auto session_id = core::get_string(*content, "session_id");
  const auto ciphertext = core::get_string(*content, "ciphertext");
  if (!session_id || !ciphertext) throw DecryptionError(R::malformed, "The encrypted event is malformed");

  const GroupSessions::Inbound* in = groups_.inbound(room_id, *session_id);
  if (!in) {
    // The notice is looked up only when no session is held, so a key that arrives after a withheld
    // notice is used as normal.
    if (const auto code = groups_.withheld(room_id, *session_id))
      throw DecryptionError(R::withheld, "The sender's device withheld the keys for this message (" + *code + ")");
    throw DecryptionError(R::missing_room_key, "The sender's device has not sent us the keys for this message");
  }

  // A missing id or timestamp does not stop decryption; the replay guard is then given an empty id
  // or 0.
  const std::string event_id = core::get_string(event, "event_id").value_or("");
  const auto* ts = core::member_at(event, "origin_server_ts");
  megolm::InboundGroupSession::Decrypted d;
  try {
    d = groups_.decrypt(room_id, *session_id, base64_decode(*ciphertext), event_id,
                        ts && ts->is_number_integer() ? ts->get<std::int64_t>() : 0);
  } catch (const CryptoError& e) {
    // Failures of the cipher and of the replay check arrive as the same exception type, so the
    // kind decides the reason. Only signs of tampering or replay are logged as warnings.
    switch (e.reason()) {
      case CryptoError::Kind::unknown_index:
        throw DecryptionError(R::unknown_message_index, "The room key we hold starts after this message");
      case CryptoError::Kind::bad_mac:
      case CryptoError::Kind::bad_signature:
        VLOG_WARN(kLog, "rejected a room event in {} with a bad signature or MAC", room_id);
        throw DecryptionError(R::tampered, "The message failed its integrity check");
      case CryptoError::Kind::replayed_index:
        VLOG_WARN(kLog, "rejected a replayed message index of session {} in {}", *session_id, room_id);
        throw DecryptionError(R::replayed_index, "The message reuses an index of an earlier message");
      default: throw DecryptionError(R::malformed, "The encrypted event is malformed");
    }
  }

  nlohmann::json payload =
      core::parse_network_json(std::string_view(reinterpret_cast<const char*>(d.plaintext.data()), d.plaintext.size()));
  if (payload.is_discarded()) throw DecryptionError(R::malformed, "The decrypted message is not JSON");
  // The ciphertext by itself does not show for which room it was written, so the id inside is
  // compared with the room where the event was found.
  if (core::get_string(payload, "room_id") != room_id) {
    VLOG_WARN(kLog, "rejected a room event in {} whose payload names another room", room_id);
    throw DecryptionError(R::wrong_room, "The message was encrypted for another room");
  }
  const auto type = core::get_string(payload, "type");
  const auto* inner = core::member_at(payload, "content");
  if (!type || !inner || !inner->is_object()) throw DecryptionError(R::malformed, "The decrypted message is malformed");

  DecryptedRoomEvent out;
  // Starts from the full event, so fields such as the id, sender and timestamp stay as the server
  // gave them.
  out.event = event;
  out.event["type"] = *type;
  out.event["content"] = *inner;
  // A relation inside the encrypted content takes precedence; the visible one is copied in only
  // when the inner content has none.
  if (content->contains("m.relates_to") && !inner->contains("m.relates_to"))
    out.event["content"]["m.relates_to"] = (*content)["m.relates_to"];
  // Whether the session belongs to a known device of the event's sender (device lists may lag,
  // so an unknown device is reported, not refused).
  if (const auto sender = core::get_string(event, "sender")) {
    const Device* dev = devices_.find_by_curve_key(*sender, in->sender_key);
    // Both keys must agree with the device list. If the curve key matches but the signing key does
    // not, sender_device stays unset, as for an unknown device.
    if (dev && dev->ed25519_key == in->sender_ed25519) out.sender_device = dev->device_id;
  }
  out.sender_curve25519_key = in->sender_key;
  out.sender_claimed_ed25519_key = in->sender_ed25519;
  out.session_id = *session_id;
  out.message_index = d.message_index;
  return out;
}

// ---------------------------------------------------------------- state

StateChanges OlmMachine::take_changes() {
  // Begins with what an earlier failed save gave back; the parts then write over it, so a record
  // that changed again is saved in its newer form.
  StateChanges out = std::exchange(unsaved_, {});
  account_.take_changes(out);
  devices_.take_changes(out);
  olm_.take_changes(out);
  groups_.take_changes(out);
  return out;
}

// Takes back changes that the caller could not store, so the next take_changes returns them again.
// If the returned batch and unsaved_ both hold the same key, the text in unsaved_ is kept.
void OlmMachine::restore_unsaved(StateChanges changes) {
  // What was taken since is newer and wins.
  for (auto& [key, text] : unsaved_.records) changes.records.insert_or_assign(key, std::move(text));
  unsaved_ = std::move(changes);
}

// Gives the complete state without touching change marks or unsaved_. The account is a single
// record, so both other parts of its key are empty.
StateChanges OlmMachine::all_records() const {
  StateChanges out;
  out.records[{AccountKeys::collection, "", ""}] = account_.record();
  devices_.all_records(out);
  olm_.all_records(out);
  groups_.all_records(out);
  return out;
}

}  // namespace matrix::crypto
