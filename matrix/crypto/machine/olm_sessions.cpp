/*
 * Keeps a list of Olm sessions per peer and reports which of them need saving. Decrypting is split
 * in two: decrypt works on copies and returns them, and keep puts the result in place once the
 * caller accepts it. Changes to a session are marked by peer and session id, and take_changes
 * turns the marks into records.
 */
#include "matrix/crypto/machine/olm_sessions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"

namespace matrix::crypto {

bool OlmSessions::has_session(const std::string& peer_curve_key) const {
  const auto it = sessions_.find(peer_curve_key);
  return it != sessions_.end() && !it->second.empty();
}

// An entry with the same id is removed first, so a session already known moves to the front
// instead of appearing twice. The id is read before the session is moved away.
void OlmSessions::put_front(const std::string& peer, olm::Session session) {
  auto& list = sessions_[peer];
  std::string id = session.session_id();
  std::erase_if(list, [&](const Entry& e) { return e.id == id; });
  list.insert(list.begin(), Entry{id, std::move(session), next_use_++});
  changed_.mark(peer, std::move(id));
}

void OlmSessions::add(const std::string& peer_curve_key, olm::Session session) { put_front(peer_curve_key, std::move(session)); }

olm::Message OlmSessions::encrypt(const std::string& peer_curve_key, ByteView plaintext, RandomSource& random) {
  const auto it = sessions_.find(peer_curve_key);
  if (it == sessions_.end() || it->second.empty()) throw CryptoError(CryptoError::Kind::unknown_key, "no Olm session");
  Entry& newest = it->second.front();
  olm::Message m = newest.session.encrypt(plaintext, random);
  // Encrypting advances the session in place, so it must be saved again; otherwise a restart would
  // go back to an earlier ratchet state. Its place at the front does not change.
  changed_.mark(peer_curve_key, newest.id);
  return m;
}

OlmSessions::Decrypted OlmSessions::decrypt(const std::string& peer_curve_key, const olm::Message& message,
                                            const olm::Account& account) const {
  if (const auto found = sessions_.find(peer_curve_key); found != sessions_.end())
    for (const Entry& e : found->second) {
      if (message.type == olm::MessageType::prekey && !e.session.matches_inbound(message.body)) continue;
      // Working on a copy leaves the stored session as it was, whether the attempt fails or the
      // caller rejects the result.
      olm::Session copy = e.session;
      try {
        Bytes plaintext = copy.decrypt(message);
        return {std::move(plaintext), peer_curve_key, std::move(copy), std::nullopt};
      } catch (const CryptoError&) {
        // This session cannot read it; try the next one.
      }
    }
  // Only a pre-key message carries what is needed to create a session.
  if (message.type != olm::MessageType::prekey)
    throw CryptoError(CryptoError::Kind::unknown_key, "no Olm session can decrypt the message");
  const Key32 their_identity = base64_decode_key(peer_curve_key);
  olm::Account updated = account;
  olm::InboundSession created = updated.create_inbound_session(message.body, &their_identity);
  return {std::move(created.plaintext), peer_curve_key, std::move(created.session), std::move(updated)};
}

void OlmSessions::keep(Decrypted decrypted, AccountKeys& account) {
  put_front(decrypted.peer_curve_key, std::move(decrypted.session));
  if (decrypted.account) account.replace_account(std::move(*decrypted.account));  // the one-time key is used up
}

std::string OlmSessions::record(const std::string& peer, const Entry& e) const {
  return nlohmann::json{{"peer", peer}, {"session", base64_encode(e.session.serialise())}, {"used", e.used}}.dump();
}

void OlmSessions::take_changes(StateChanges& out) {
  for (const auto& [peer, id] : changed_.take()) {
    // Stays empty if the session is gone by now, which tells the store to delete the record.
    std::optional<std::string> text;
    if (const auto it = sessions_.find(peer); it != sessions_.end())
      for (const Entry& e : it->second)
        if (e.id == id) text = record(peer, e);
    out.records[{collection, peer, id}] = std::move(text);
  }
}

void OlmSessions::all_records(StateChanges& out) const {
  for (const auto& [peer, list] : sessions_)
    for (const Entry& e : list) out.records[{collection, peer, e.id}] = record(peer, e);
}

void OlmSessions::load(const StoredRecords& stored) {
  const auto it = stored.find(collection);
  if (it == stored.end()) return;
  for (const auto& text : it->second) {
    const auto j = nlohmann::json::parse(text);
    olm::Session s = olm::Session::deserialise(base64_decode(j.at("session").get<std::string>()));
    const std::uint64_t used = j.at("used").get<std::uint64_t>();
    std::string id = s.session_id();
    sessions_[j.at("peer").get<std::string>()].push_back(Entry{std::move(id), std::move(s), used});
    // Keeps the counter above every loaded number: after loading 3 and 7, the next use gets 8.
    next_use_ = std::max(next_use_, used + 1);
  }
  for (auto& [peer, list] : sessions_)
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.used > b.used; });
}

}  // namespace matrix::crypto
