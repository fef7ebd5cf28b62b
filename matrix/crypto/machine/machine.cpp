#include "matrix/crypto/machine/machine.hpp"

#include <algorithm>

#include "matrix/core/json.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/canonical_json.hpp"
#include "matrix/crypto/error.hpp"
#include "runtime/log.hpp"

namespace matrix::crypto {
namespace {

constexpr const char* kLog = "matrix::crypto";
constexpr const char* kSignedCurve = "signed_curve25519";
// The server keeps about half of what our account can hold, so claims never push out keys
// whose messages are still on their way.
constexpr std::uint64_t kTargetOneTimeKeys = olm::kMaxOneTimeKeys / 2;
constexpr std::size_t kMaxDevicesPerToDeviceRequest = 250;

const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* name) {
  const auto* m = member(obj, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

Key32 decode_key(std::string_view b64) {
  const Bytes b = base64_decode(b64);
  if (b.size() != 32) throw CryptoError(CryptoError::Kind::malformed, "key has the wrong length");
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

[[noreturn]] void reject(const std::string& why) { throw CryptoError(CryptoError::Kind::malformed, why); }

}  // namespace

OlmMachine OlmMachine::create(std::string user_id, std::string device_id, RandomSource& random) {
  OlmMachine m(random);
  m.user_id_ = std::move(user_id);
  m.device_id_ = std::move(device_id);
  m.account_ = olm::Account::create(random);
  m.tracked_users_[m.user_id_] = true;  // our own other devices matter from the start
  return m;
}

nlohmann::json OlmMachine::device_keys() const {
  nlohmann::json keys = {
      {"user_id", user_id_},
      {"device_id", device_id_},
      {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
      {"keys", {{"curve25519:" + device_id_, account_.curve25519_key()}, {"ed25519:" + device_id_, account_.ed25519_key()}}},
  };
  sign_json(keys, account_.ed25519(), user_id_, "ed25519:" + device_id_);
  return keys;
}

std::string OlmMachine::next_request_id() {
  std::array<std::uint8_t, 12> raw{};
  random_->fill(raw);
  return base64url_encode(raw);
}

// ---------------------------------------------------------------- keys upload

void OlmMachine::top_up_keys() {
  // Never while an upload is in flight: its answer marks every key we hold as published.
  for (const auto& [id, r] : pending_)
    if (r.type == OutgoingRequest::Type::keys_upload) return;
  const std::uint64_t on_server = server_key_count_.value_or(0);
  const std::uint64_t unpublished = account_.one_time_keys().size();
  if (on_server + unpublished < kTargetOneTimeKeys) account_.generate_one_time_keys(kTargetOneTimeKeys - on_server - unpublished, *random_);
  if (fallback_needed_) {
    account_.generate_fallback_key(*random_);
    fallback_needed_ = false;
  }
}

OutgoingRequest OlmMachine::make_upload_request() {
  nlohmann::json body = nlohmann::json::object();
  if (!device_keys_uploaded_) body["device_keys"] = device_keys();
  auto signed_key = [&](const std::string& key, bool fallback) {
    nlohmann::json obj = {{"key", key}};
    if (fallback) obj["fallback"] = true;
    sign_json(obj, account_.ed25519(), user_id_, "ed25519:" + device_id_);
    return obj;
  };
  nlohmann::json otks = nlohmann::json::object();
  for (const auto& [id, key] : account_.one_time_keys()) otks[std::string(kSignedCurve) + ":" + id] = signed_key(key, false);
  if (!otks.empty()) body["one_time_keys"] = otks;
  nlohmann::json fallback = nlohmann::json::object();
  for (const auto& [id, key] : account_.unpublished_fallback_key())
    fallback[std::string(kSignedCurve) + ":" + id] = signed_key(key, true);
  if (!fallback.empty()) body["fallback_keys"] = fallback;
  return {next_request_id(), OutgoingRequest::Type::keys_upload, "POST", "/_matrix/client/v3/keys/upload", body};
}

std::vector<OutgoingRequest> OlmMachine::outgoing_requests() {
  top_up_keys();
  const bool upload_pending = std::any_of(pending_.begin(), pending_.end(),
                                          [](const auto& p) { return p.second.type == OutgoingRequest::Type::keys_upload; });
  if (!upload_pending && (!device_keys_uploaded_ || !account_.one_time_keys().empty() ||
                          !account_.unpublished_fallback_key().empty())) {
    OutgoingRequest r = make_upload_request();
    pending_.emplace(r.id, r);
  }

  const bool query_pending = std::any_of(pending_.begin(), pending_.end(),
                                         [](const auto& p) { return p.second.type == OutgoingRequest::Type::keys_query; });
  if (!query_pending) {
    nlohmann::json wanted = nlohmann::json::object();
    for (const auto& [user, outdated] : tracked_users_)
      if (outdated) wanted[user] = nlohmann::json::array();
    if (!wanted.empty()) {
      OutgoingRequest r{next_request_id(), OutgoingRequest::Type::keys_query, "POST", "/_matrix/client/v3/keys/query",
                        {{"device_keys", wanted}, {"timeout", 10000}}};
      pending_.emplace(r.id, r);
    }
  }

  std::vector<OutgoingRequest> out;
  for (const auto& [id, r] : pending_)
    if (r.type == OutgoingRequest::Type::keys_upload || r.type == OutgoingRequest::Type::keys_query) out.push_back(r);
  return out;
}

void OlmMachine::mark_request_as_sent(std::string_view request_id, const nlohmann::json& response) {
  const auto it = pending_.find(std::string(request_id));
  if (it == pending_.end()) return;
  const OutgoingRequest request = std::move(it->second);
  pending_.erase(it);
  switch (request.type) {
    case OutgoingRequest::Type::keys_upload: {
      account_.mark_keys_as_published();
      if (request.body.contains("device_keys")) device_keys_uploaded_ = true;
      if (const auto* counts = member(response, "one_time_key_counts"); counts && counts->is_object()) {
        const auto c = counts->find(kSignedCurve);
        server_key_count_ = (c != counts->end() && c->is_number_integer() && c->get<std::int64_t>() >= 0)
                                ? c->get<std::uint64_t>()
                                : 0;
      }
      break;
    }
    case OutgoingRequest::Type::keys_query: handle_keys_query(request.body, response); break;
    case OutgoingRequest::Type::keys_claim: handle_keys_claim(response); break;
    case OutgoingRequest::Type::to_device: break;
  }
}

// ---------------------------------------------------------------- device lists

void OlmMachine::update_tracked_users(const std::vector<std::string>& user_ids) {
  for (const auto& u : user_ids) tracked_users_.try_emplace(u, true);
}

bool OlmMachine::is_user_tracked(std::string_view user_id) const { return tracked_users_.contains(std::string(user_id)); }

std::vector<Device> OlmMachine::devices(std::string_view user_id) const {
  std::vector<Device> out;
  if (const auto it = devices_.find(std::string(user_id)); it != devices_.end())
    for (const auto& [id, d] : it->second) out.push_back(d);
  return out;
}

std::optional<Device> OlmMachine::device(std::string_view user_id, std::string_view device_id) const {
  const auto it = devices_.find(std::string(user_id));
  if (it == devices_.end()) return std::nullopt;
  const auto d = it->second.find(std::string(device_id));
  if (d == it->second.end()) return std::nullopt;
  return d->second;
}

void OlmMachine::handle_keys_query(const nlohmann::json& request, const nlohmann::json& response) {
  const auto* asked = member(request, "device_keys");
  const auto* answer = member(response, "device_keys");
  if (!asked || !asked->is_object()) return;
  for (const auto& [user, unused] : asked->items()) {
    const nlohmann::json* published = (answer && answer->is_object() && answer->contains(user)) ? &(*answer)[user] : nullptr;
    if (!published || !published->is_object()) continue;  // a failure for this user: stays outdated
    auto& known = devices_[user];
    std::map<std::string, Device> fresh;
    for (const auto& [device_id, object] : published->items()) {
      try {
        const DeviceKeys k = parse_device_keys(object);
        if (k.user_id != user || k.device_id != device_id) reject("names another user or device");
        const auto curve = k.key("curve25519");
        const auto ed = k.key("ed25519");
        if (!curve || !ed) reject("lacks its identity keys");
        if (!has_valid_self_signature(k)) reject("self-signature does not verify");
        if (user == user_id_ && device_id == device_id_ &&
            (*ed != account_.ed25519_key() || *curve != account_.curve25519_key()))
          reject("the server's keys for this device are not ours");
        // A device id keeps its signing key for life; a new key under an old id is an attack
        // or a server fault, and the old key stays.
        if (const auto old = known.find(device_id); old != known.end() && old->second.ed25519_key != *ed)
          reject("signing key changed");
        fresh[device_id] = Device{user, device_id, *curve, *ed, k.display_name(), object};
      } catch (const CryptoError& e) {
        VLOG_WARN(kLog, "rejected device keys of {} {}: {}", user, device_id, e.what());
        if (const auto old = known.find(device_id); old != known.end()) fresh[device_id] = old->second;
      }
    }
    known = std::move(fresh);
    tracked_users_[user] = false;
  }
}

const Device* OlmMachine::find_device_by_curve_key(std::string_view user_id, std::string_view curve_key) const {
  const auto it = devices_.find(std::string(user_id));
  if (it == devices_.end()) return nullptr;
  for (const auto& [id, d] : it->second)
    if (d.curve25519_key == curve_key) return &d;
  return nullptr;
}

// ---------------------------------------------------------------- Olm sessions

std::optional<OutgoingRequest> OlmMachine::get_missing_sessions(const std::vector<std::string>& user_ids) {
  nlohmann::json wanted = nlohmann::json::object();
  for (const auto& user : user_ids) {
    const auto it = devices_.find(user);
    if (it == devices_.end()) continue;
    for (const auto& [id, d] : it->second) {
      if (user == user_id_ && id == device_id_) continue;
      const auto s = olm_sessions_.find(d.curve25519_key);
      if (s != olm_sessions_.end() && !s->second.empty()) continue;
      wanted[user][id] = kSignedCurve;
    }
  }
  if (wanted.empty()) return std::nullopt;
  OutgoingRequest r{next_request_id(), OutgoingRequest::Type::keys_claim, "POST", "/_matrix/client/v3/keys/claim",
                    {{"one_time_keys", wanted}, {"timeout", 10000}}};
  pending_.emplace(r.id, r);
  return r;
}

void OlmMachine::handle_keys_claim(const nlohmann::json& response) {
  const auto* claimed = member(response, "one_time_keys");
  if (!claimed || !claimed->is_object()) return;
  for (const auto& [user, by_device] : claimed->items()) {
    if (!by_device.is_object()) continue;
    for (const auto& [device_id, keys] : by_device.items()) {
      try {
        const auto d = device(user, device_id);
        if (!d) reject("claimed a key for an unknown device");
        if (!keys.is_object() || keys.empty()) reject("no key returned");
        const std::string key_id = keys.begin().key();
        const nlohmann::json& key_object = keys.begin().value();
        if (key_id.rfind(std::string(kSignedCurve) + ":", 0) != 0) reject("unexpected key algorithm");
        const auto key = string_member(key_object, "key");
        if (!key) reject("key object has no key");
        if (!verify_json_signature(key_object, d->ed25519_key, user, "ed25519:" + device_id))
          reject("one-time key signature does not verify");
        olm::Session s = account_.create_outbound_session(decode_key(d->curve25519_key), decode_key(*key), *random_);
        olm_sessions_[d->curve25519_key].insert(olm_sessions_[d->curve25519_key].begin(), std::move(s));
      } catch (const CryptoError& e) {
        VLOG_WARN(kLog, "no Olm session with {} {}: {}", user, device_id, e.what());
      }
    }
  }
}

nlohmann::json OlmMachine::encrypt_to_device(const Device& device, std::string_view type, const nlohmann::json& content) {
  auto it = olm_sessions_.find(device.curve25519_key);
  if (it == olm_sessions_.end() || it->second.empty())
    throw CryptoError(CryptoError::Kind::unknown_key, "no Olm session with " + device.user_id + " " + device.device_id);
  const nlohmann::json payload = {
      {"sender", user_id_},
      {"sender_device", device_id_},
      {"keys", {{"ed25519", account_.ed25519_key()}}},
      {"recipient", device.user_id},
      {"recipient_keys", {{"ed25519", device.ed25519_key}}},
      {"type", type},
      {"content", content},
  };
  const olm::Message m = it->second.front().encrypt(as_bytes(payload.dump()), *random_);
  return {
      {"algorithm", kOlmAlgorithm},
      {"sender_key", account_.curve25519_key()},
      {"ciphertext", {{device.curve25519_key, {{"type", static_cast<int>(m.type)}, {"body", base64_encode(m.body)}}}}},
  };
}

DecryptedToDevice OlmMachine::decrypt_to_device(const nlohmann::json& event) {
  const auto sender = string_member(event, "sender");
  const auto* content = member(event, "content");
  if (!sender || !content) reject("to-device event lacks sender or content");
  if (string_member(*content, "algorithm") != kOlmAlgorithm) reject("not an Olm-encrypted event");
  const auto sender_key = string_member(*content, "sender_key");
  const auto* ciphertext = member(*content, "ciphertext");
  if (!sender_key || !ciphertext) reject("encrypted event lacks sender_key or ciphertext");
  const auto* mine = member(*ciphertext, account_.curve25519_key().c_str());
  if (!mine) reject("encrypted event holds nothing for this device");
  const auto* type_field = member(*mine, "type");
  const auto body = string_member(*mine, "body");
  if (!type_field || !type_field->is_number_integer() || !body) reject("malformed Olm ciphertext");
  const int type = type_field->get<int>();
  if (type != 0 && type != 1) reject("unknown Olm message type");
  const olm::Message message{static_cast<olm::MessageType>(type), base64_decode(*body)};

  // Decrypt with copies; nothing is kept unless the payload also passes the checks below, so a
  // rejected message neither advances a session nor uses up a one-time key.
  static const std::vector<olm::Session> kNoSessions;
  const auto found = olm_sessions_.find(*sender_key);
  const std::vector<olm::Session>& sessions = found == olm_sessions_.end() ? kNoSessions : found->second;
  std::optional<Bytes> plaintext;
  std::optional<olm::Session> updated;
  std::size_t updated_at = 0;
  std::optional<olm::Account> updated_account;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (message.type == olm::MessageType::prekey && !sessions[i].matches_inbound(message.body)) continue;
    olm::Session copy = sessions[i];
    try {
      plaintext = copy.decrypt(message);
      updated = std::move(copy);
      updated_at = i;
      break;
    } catch (const CryptoError&) {
      // This session cannot read it; try the next one.
    }
  }
  if (!plaintext) {
    if (message.type != olm::MessageType::prekey)
      throw CryptoError(CryptoError::Kind::unknown_key, "no Olm session can decrypt the message");
    const Key32 their_identity = decode_key(*sender_key);
    updated_account = account_;
    olm::InboundSession created = updated_account->create_inbound_session(message.body, &their_identity);
    updated = std::move(created.session);
    updated_at = sessions.size();
    plaintext = std::move(created.plaintext);
  }

  nlohmann::json payload =
      core::parse_network_json(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (payload.is_discarded()) reject("decrypted payload is not JSON");
  // Who sent it, to whom, and with which signing key, as the payload itself claims; each claim
  // must agree with what the server and our device list say.
  if (string_member(payload, "sender") != *sender) reject("payload names another sender");
  if (string_member(payload, "recipient") != user_id_) reject("payload is for another user");
  const auto* recipient_keys = member(payload, "recipient_keys");
  if (!recipient_keys || string_member(*recipient_keys, "ed25519") != account_.ed25519_key())
    reject("payload is for another device");
  const auto* keys = member(payload, "keys");
  const auto claimed_ed = keys ? string_member(*keys, "ed25519") : std::nullopt;
  if (!claimed_ed) reject("payload carries no sender signing key");
  if (const Device* known = find_device_by_curve_key(*sender, *sender_key); known && known->ed25519_key != *claimed_ed)
    reject("payload claims a signing key that is not the sending device's");
  const auto type_name = string_member(payload, "type");
  const auto* inner = member(payload, "content");
  if (!type_name || !inner || !inner->is_object()) reject("payload lacks type or content");

  // Commit: the session that read it moves to the front (most recently used first).
  auto& kept = olm_sessions_[*sender_key];
  if (updated_at < kept.size()) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(updated_at));
  kept.insert(kept.begin(), std::move(*updated));
  if (updated_account) account_ = std::move(*updated_account);  // the one-time key is used up
  return {*sender, *sender_key, *claimed_ed, *type_name, *inner};
}

// ---------------------------------------------------------------- sync

SyncOutcome OlmMachine::receive_sync_changes(const SyncChanges& changes) {
  SyncOutcome outcome;
  for (const auto& user : changes.changed_users)
    if (const auto it = tracked_users_.find(user); it != tracked_users_.end()) it->second = true;
  for (const auto& user : changes.left_users) {
    if (user == user_id_) continue;
    tracked_users_.erase(user);
    devices_.erase(user);
  }
  if (changes.one_time_key_counts) {
    const auto c = changes.one_time_key_counts->find(kSignedCurve);
    server_key_count_ = c == changes.one_time_key_counts->end() ? 0 : c->second;
  }
  if (changes.unused_fallback_key_types &&
      std::find(changes.unused_fallback_key_types->begin(), changes.unused_fallback_key_types->end(), kSignedCurve) ==
          changes.unused_fallback_key_types->end() &&
      device_keys_uploaded_)
    fallback_needed_ = true;

  for (const auto& event : changes.to_device_events) {
    const auto type = string_member(event, "type");
    if (type == "m.room_key.withheld") {
      const auto* c = member(event, "content");
      const auto room = c ? string_member(*c, "room_id") : std::nullopt;
      const auto session = c ? string_member(*c, "session_id") : std::nullopt;
      const auto code = c ? string_member(*c, "code") : std::nullopt;
      if (room && session && code) withheld_[{*room, *session}] = *code;
    }
    if (type != "m.room.encrypted") {
      outcome.to_device_events.push_back(event);
      continue;
    }
    try {
      DecryptedToDevice d = decrypt_to_device(event);
      if (d.type == "m.room_key") handle_room_key(d, outcome);
      outcome.to_device_events.push_back({{"sender", d.sender}, {"type", d.type}, {"content", d.content}});
    } catch (const matrix::Error& e) {
      VLOG_WARN(kLog, "dropped an encrypted to-device event from {}: {}", string_member(event, "sender").value_or("?"),
                e.what());
    }
  }
  return outcome;
}

// ---------------------------------------------------------------- Megolm

void OlmMachine::add_inbound(const std::string& room_id, megolm::InboundGroupSession session, std::string sender_key,
                             std::string sender_ed25519) {
  const auto key = std::make_pair(room_id, session.session_id());
  const auto it = inbound_.find(key);
  // Keep the copy that reaches further back; never let another sender take over a session id.
  if (it != inbound_.end()) {
    if (it->second.sender_key != sender_key) {
      VLOG_WARN(kLog, "ignored a room key for session {} from a different sender", key.second);
      return;
    }
    if (it->second.session.first_known_index() <= session.first_known_index()) return;
  }
  inbound_.insert_or_assign(key, InboundGroup{std::move(session), std::move(sender_key), std::move(sender_ed25519)});
}

void OlmMachine::handle_room_key(const DecryptedToDevice& event, SyncOutcome& outcome) {
  const auto algorithm = string_member(event.content, "algorithm");
  const auto room_id = string_member(event.content, "room_id");
  const auto session_id = string_member(event.content, "session_id");
  const auto session_key = string_member(event.content, "session_key");
  if (algorithm != kMegolmAlgorithm || !room_id || !session_id || !session_key) {
    VLOG_WARN(kLog, "ignored a malformed room key from {}", event.sender);
    return;
  }
  try {
    auto session = megolm::InboundGroupSession::from_session_key(*session_key);
    if (session.session_id() != *session_id) reject("session id does not match the key");
    const std::uint32_t first = session.first_known_index();
    add_inbound(*room_id, std::move(session), event.sender_curve25519_key, event.sender_ed25519_key);
    outcome.room_keys.push_back({*room_id, *session_id, event.sender_curve25519_key, first});
  } catch (const CryptoError& e) {
    VLOG_WARN(kLog, "rejected a room key from {}: {}", event.sender, e.what());
  }
}

void OlmMachine::invalidate_group_session(const std::string& room_id) { outbound_.erase(room_id); }

std::vector<OutgoingRequest> OlmMachine::share_room_key(const std::string& room_id, const std::vector<std::string>& user_ids,
                                                        const EncryptionSettings& settings, std::int64_t now_ms) {
  auto it = outbound_.find(room_id);
  if (it != outbound_.end() && (now_ms - it->second.created_ms >= settings.rotation_period_ms ||
                                it->second.messages >= settings.rotation_period_messages))
    outbound_.erase(it), it = outbound_.end();
  if (it == outbound_.end()) {
    OutboundGroup group{megolm::OutboundGroupSession::create(*random_), now_ms, 0, {}};
    // Our own copy, so we can read what we send.
    add_inbound(room_id, megolm::InboundGroupSession::from_session_key(group.session.session_key()),
                account_.curve25519_key(), account_.ed25519_key());
    it = outbound_.emplace(room_id, std::move(group)).first;
  }
  OutboundGroup& group = it->second;
  const nlohmann::json room_key = {{"algorithm", kMegolmAlgorithm},
                                   {"room_id", room_id},
                                   {"session_id", group.session.session_id()},
                                   {"session_key", group.session.session_key()}};

  std::vector<OutgoingRequest> requests;
  nlohmann::json messages = nlohmann::json::object();
  nlohmann::json withheld = nlohmann::json::object();
  std::size_t in_batch = 0;
  std::size_t withheld_count = 0;
  auto make_request = [&](const char* event_type, nlohmann::json& batch) {
    OutgoingRequest r{next_request_id(), OutgoingRequest::Type::to_device, "PUT", "", {{"messages", batch}}};
    r.path = std::string("/_matrix/client/v3/sendToDevice/") + event_type + "/" + r.id;
    pending_.emplace(r.id, r);
    requests.push_back(std::move(r));
    batch = nlohmann::json::object();
  };
  auto flush = [&] {
    if (in_batch) make_request("m.room.encrypted", messages);
    in_batch = 0;
  };
  for (const auto& user : std::set<std::string>(user_ids.begin(), user_ids.end())) {
    for (const Device& d : devices(user)) {
      if (user == user_id_ && d.device_id == device_id_) continue;
      if (group.shared_with.contains({user, d.device_id})) continue;
      try {
        messages[user][d.device_id] = encrypt_to_device(d, "m.room_key", room_key);
      } catch (const CryptoError& e) {
        VLOG_DEBUG(kLog, "room key for {} not sent to {} {}: {}", room_id, user, d.device_id, e.what());
        // Tell a device we cannot reach over Olm why it gets no keys, once per device.
        if (no_olm_notified_.insert({user, d.device_id}).second) {
          withheld[user][d.device_id] = {{"algorithm", kMegolmAlgorithm},
                                         {"room_id", room_id},
                                         {"session_id", group.session.session_id()},
                                         {"sender_key", account_.curve25519_key()},
                                         {"from_device", device_id_},
                                         {"code", "m.no_olm"},
                                         {"reason", "Unable to establish a secure channel."}};
          ++withheld_count;
        }
        continue;
      }
      group.shared_with.insert({user, d.device_id});
      if (++in_batch == kMaxDevicesPerToDeviceRequest) flush();
    }
  }
  flush();
  if (withheld_count) make_request("m.room_key.withheld", withheld);
  return requests;
}

nlohmann::json OlmMachine::encrypt_room_event(const std::string& room_id, std::string_view type, const nlohmann::json& content) {
  const auto it = outbound_.find(room_id);
  if (it == outbound_.end())
    throw matrix::Error(matrix::Error::Kind::state, "the room key has not been shared yet");
  const nlohmann::json payload = {{"type", type}, {"content", content}, {"room_id", room_id}};
  const Bytes ciphertext = it->second.session.encrypt(as_bytes(payload.dump()));
  ++it->second.messages;
  nlohmann::json out = {{"algorithm", kMegolmAlgorithm},
                        {"ciphertext", base64_encode(ciphertext)},
                        {"sender_key", account_.curve25519_key()},
                        {"session_id", it->second.session.session_id()},
                        {"device_id", device_id_}};
  // Relations stay visible to the server so it can aggregate them.
  if (content.is_object() && content.contains("m.relates_to")) out["m.relates_to"] = content["m.relates_to"];
  return out;
}

DecryptedRoomEvent OlmMachine::decrypt_room_event(const std::string& room_id, const nlohmann::json& event) {
  using R = DecryptionError::Reason;
  const auto* content = member(event, "content");
  if (!content || !content->is_object()) throw DecryptionError(R::malformed, "The event has no content");
  if (string_member(*content, "algorithm") != kMegolmAlgorithm)
    throw DecryptionError(R::unsupported_algorithm, "The event uses an unsupported encryption algorithm");
  const auto session_id = string_member(*content, "session_id");
  const auto ciphertext = string_member(*content, "ciphertext");
  if (!session_id || !ciphertext) throw DecryptionError(R::malformed, "The encrypted event is malformed");

  const auto it = inbound_.find({room_id, *session_id});
  if (it == inbound_.end()) {
    if (const auto w = withheld_.find({room_id, *session_id}); w != withheld_.end())
      throw DecryptionError(R::withheld, "The sender's device withheld the keys for this message (" + w->second + ")");
    throw DecryptionError(R::missing_room_key, "The sender's device has not sent us the keys for this message");
  }

  megolm::InboundGroupSession::Decrypted d;
  try {
    d = it->second.session.decrypt(base64_decode(*ciphertext));
  } catch (const CryptoError& e) {
    switch (e.reason()) {
      case CryptoError::Kind::unknown_index:
        throw DecryptionError(R::unknown_message_index, "The room key we hold starts after this message");
      case CryptoError::Kind::bad_mac:
      case CryptoError::Kind::bad_signature:
        VLOG_WARN(kLog, "rejected a room event in {} with a bad signature or MAC", room_id);
        throw DecryptionError(R::tampered, "The message failed its integrity check");
      default: throw DecryptionError(R::malformed, "The encrypted event is malformed");
    }
  }
  const std::string event_id = string_member(event, "event_id").value_or("");
  const auto* ts = member(event, "origin_server_ts");
  try {
    replay_guard_.check(*session_id, d.message_index, event_id, ts && ts->is_number_integer() ? ts->get<std::int64_t>() : 0);
  } catch (const CryptoError&) {
    VLOG_WARN(kLog, "rejected a replayed message index {} of session {} in {}", d.message_index, *session_id, room_id);
    throw DecryptionError(R::replayed_index, "The message reuses an index of an earlier message");
  }

  nlohmann::json payload =
      core::parse_network_json(std::string_view(reinterpret_cast<const char*>(d.plaintext.data()), d.plaintext.size()));
  if (payload.is_discarded()) throw DecryptionError(R::malformed, "The decrypted message is not JSON");
  if (string_member(payload, "room_id") != room_id) {
    VLOG_WARN(kLog, "rejected a room event in {} whose payload names another room", room_id);
    throw DecryptionError(R::wrong_room, "The message was encrypted for another room");
  }
  const auto type = string_member(payload, "type");
  const auto* inner = member(payload, "content");
  if (!type || !inner || !inner->is_object()) throw DecryptionError(R::malformed, "The decrypted message is malformed");

  DecryptedRoomEvent out;
  out.event = event;
  out.event["type"] = *type;
  out.event["content"] = *inner;
  if (content->contains("m.relates_to") && !inner->contains("m.relates_to"))
    out.event["content"]["m.relates_to"] = (*content)["m.relates_to"];
  // Whether the session belongs to a known device of the event's sender (device lists may lag,
  // so an unknown device is reported, not refused).
  if (const auto sender = string_member(event, "sender")) {
    const Device* d = find_device_by_curve_key(*sender, it->second.sender_key);
    if (d && d->ed25519_key == it->second.sender_ed25519) out.sender_device = d->device_id;
  }
  out.sender_curve25519_key = it->second.sender_key;
  out.sender_claimed_ed25519_key = it->second.sender_ed25519;
  out.session_id = *session_id;
  out.message_index = d.message_index;
  return out;
}

// ---------------------------------------------------------------- state

nlohmann::json OlmMachine::export_state() const {
  nlohmann::json olm_sessions = nlohmann::json::object();
  for (const auto& [key, list] : olm_sessions_) {
    if (list.empty()) continue;
    auto& arr = olm_sessions[key] = nlohmann::json::array();
    for (const auto& s : list) arr.push_back(base64_encode(s.serialise()));
  }
  nlohmann::json inbound = nlohmann::json::array();
  for (const auto& [key, g] : inbound_)
    inbound.push_back({{"room_id", key.first},
                       {"sender_key", g.sender_key},
                       {"sender_ed25519", g.sender_ed25519},
                       {"session", base64_encode(g.session.serialise())}});
  nlohmann::json outbound = nlohmann::json::object();
  for (const auto& [room, g] : outbound_) {
    nlohmann::json shared = nlohmann::json::array();
    for (const auto& [u, d] : g.shared_with) shared.push_back({u, d});
    outbound[room] = {{"session", base64_encode(g.session.serialise())},
                      {"created_ms", g.created_ms},
                      {"messages", g.messages},
                      {"shared_with", shared}};
  }
  nlohmann::json devices = nlohmann::json::object();
  for (const auto& [user, list] : devices_) {
    devices[user] = nlohmann::json::object();
    for (const auto& [id, d] : list) devices[user][id] = d.keys;
  }
  nlohmann::json replay = nlohmann::json::array();
  for (const auto& e : replay_guard_.entries()) replay.push_back({e.session_id, e.index, e.event_id, e.origin_server_ts});
  nlohmann::json withheld = nlohmann::json::array();
  for (const auto& [key, code] : withheld_) withheld.push_back({key.first, key.second, code});
  nlohmann::json notified = nlohmann::json::array();
  for (const auto& [u, d] : no_olm_notified_) notified.push_back({u, d});
  return {{"version", 1},
          {"replay_guard", replay},
          {"withheld", withheld},
          {"no_olm_notified", notified},
          {"user_id", user_id_},
          {"device_id", device_id_},
          {"account", base64_encode(account_.serialise())},
          {"device_keys_uploaded", device_keys_uploaded_},
          {"fallback_needed", fallback_needed_},
          {"tracked_users", tracked_users_},
          {"devices", devices},
          {"olm_sessions", olm_sessions},
          {"inbound_group_sessions", inbound},
          {"outbound_group_sessions", outbound}};
}

OlmMachine OlmMachine::import_state(const nlohmann::json& state, RandomSource& random) {
  try {
    if (state.at("version") != 1) reject("unknown state version");
    OlmMachine m(random);
    m.user_id_ = state.at("user_id").get<std::string>();
    m.device_id_ = state.at("device_id").get<std::string>();
    m.account_ = olm::Account::deserialise(base64_decode(state.at("account").get<std::string>()));
    m.device_keys_uploaded_ = state.at("device_keys_uploaded").get<bool>();
    m.fallback_needed_ = state.at("fallback_needed").get<bool>();
    m.tracked_users_ = state.at("tracked_users").get<std::map<std::string, bool>>();
    for (const auto& [user, list] : state.at("devices").items())
      for (const auto& [id, object] : list.items()) {
        const DeviceKeys k = parse_device_keys(object);
        m.devices_[user][id] = Device{user, id, k.key("curve25519").value_or(""), k.key("ed25519").value_or(""),
                                      k.display_name(), object};
      }
    for (const auto& [key, list] : state.at("olm_sessions").items())
      for (const auto& s : list) m.olm_sessions_[key].push_back(olm::Session::deserialise(base64_decode(s.get<std::string>())));
    for (const auto& g : state.at("inbound_group_sessions")) {
      auto session = megolm::InboundGroupSession::deserialise(base64_decode(g.at("session").get<std::string>()));
      const std::string id = session.session_id();
      m.inbound_.insert_or_assign({g.at("room_id").get<std::string>(), id},
                                  InboundGroup{std::move(session), g.at("sender_key").get<std::string>(),
                                               g.at("sender_ed25519").get<std::string>()});
    }
    for (const auto& [room, g] : state.at("outbound_group_sessions").items()) {
      OutboundGroup group{megolm::OutboundGroupSession::deserialise(base64_decode(g.at("session").get<std::string>())),
                          g.at("created_ms").get<std::int64_t>(), g.at("messages").get<std::uint64_t>(), {}};
      for (const auto& pair : g.at("shared_with")) group.shared_with.insert({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
      m.outbound_.emplace(room, std::move(group));
    }
    for (const auto& e : state.at("replay_guard"))
      m.replay_guard_.restore({e.at(0).get<std::string>(), e.at(1).get<std::uint32_t>(), e.at(2).get<std::string>(),
                               e.at(3).get<std::int64_t>()});
    for (const auto& w : state.at("withheld"))
      m.withheld_[{w.at(0).get<std::string>(), w.at(1).get<std::string>()}] = w.at(2).get<std::string>();
    for (const auto& n : state.at("no_olm_notified")) m.no_olm_notified_.insert({n.at(0).get<std::string>(), n.at(1).get<std::string>()});
    return m;
  } catch (const nlohmann::json::exception& e) {
    throw CryptoError(CryptoError::Kind::malformed, std::string("stored encryption state is damaged: ") + e.what());
  }
}

}  // namespace matrix::crypto
