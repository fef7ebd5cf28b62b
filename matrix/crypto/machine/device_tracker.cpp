/*
 * Keeps the device lists of followed users in step with the server. track and mark_changed set a
 * user's outdated flag, query_due turns flagged users into a request, and handle_query checks the
 * answer, replaces the user's list and clears the flag. Changes are marked by key only;
 * take_changes builds the records later from the state at that moment, so a marked entry that is
 * gone by then yields nullopt. load fills the maps from such records without marking anything as
 * changed.
 */
#include "matrix/crypto/machine/device_tracker.hpp"

#include <algorithm>

#include "matrix/crypto/error.hpp"
#include "matrix/crypto/machine/device_keys.hpp"
#include "runtime/log.hpp"

namespace matrix::crypto {
namespace {

constexpr const char* kLog = "matrix::crypto";
// A user left out of an answer (their server unreachable, or no such user) is asked again after
// this pause, doubled for each further omission up to the longest.
constexpr std::int64_t kFirstPauseMs = 30'000;
constexpr std::int64_t kLongestPauseMs = 3'600'000;

[[noreturn]] void reject(const std::string& why) { throw CryptoError(CryptoError::Kind::malformed, why); }

// Rebuilds a device from its stored object. The signature is not checked here, since handle_query
// does that before it accepts an object from the server. A missing identity key becomes an empty
// string instead of an error.
Device device_from(const std::string& user, const std::string& device_id, const nlohmann::json& object) {
  const DeviceKeys k = parse_device_keys(object);
  return Device{user, device_id, k.key("curve25519").value_or(""), k.key("ed25519").value_or(""), k.display_name(), object};
}

}  // namespace

void DeviceTracker::track(const std::vector<std::string>& user_ids) {
  // try_emplace leaves a user who is already followed alone, so calling this again with the same
  // names neither sets the flag nor causes a write.
  for (const auto& u : user_ids)
    if (tracked_.try_emplace(u, true).second) changed_users_.mark("", u);
}

bool DeviceTracker::is_tracked(std::string_view user_id) const { return tracked_.contains(std::string(user_id)); }

void DeviceTracker::mark_changed(const std::vector<std::string>& user_ids) {
  for (const auto& user : user_ids) {
    const auto it = tracked_.find(user);
    if (it == tracked_.end()) continue;
    paused_.erase(user);  // something changed: worth asking at once
    // Already out of date: the stored record would not differ, so nothing is marked. The pause is
    // lifted above even in this case.
    if (it->second) continue;
    it->second = true;
    changed_users_.mark("", user);
  }
}

void DeviceTracker::forget(const std::vector<std::string>& user_ids, std::string_view own_user_id) {
  for (const auto& user : user_ids) {
    // Our own list is kept whatever the server reports, because our other devices still matter.
    if (user == own_user_id) continue;
    if (tracked_.erase(user)) changed_users_.mark("", user);
    paused_.erase(user);
    if (const auto it = devices_.find(user); it != devices_.end()) {
      // The ids must be marked before the list is erased, as they are known only from it.
      for (const auto& [id, d] : it->second) changed_devices_.mark(user, id);
      devices_.erase(it);
    }
  }
}

// Changes no state, so it returns the same users until handle_query has run; the caller has to
// avoid asking twice at once. A pause ends exactly at until_ms: with until_ms 90000, a call at
// 89999 skips the user and one at 90000 includes it.
std::optional<KeysQueryRequest> DeviceTracker::query_due(std::int64_t now_ms) const {
  KeysQueryRequest r;
  for (const auto& [user, outdated] : tracked_) {
    if (!outdated) continue;
    if (const auto p = paused_.find(user); p != paused_.end() && now_ms < p->second.until_ms) continue;
    r.users.push_back(user);
  }
  if (r.users.empty()) return std::nullopt;
  return r;
}

void DeviceTracker::handle_query(const KeysQueryRequest& request, const nlohmann::json& response, std::int64_t sent_ms,
                                 const OwnIdentity& own) {
  const nlohmann::json* answer = nullptr;
  // An answer without a usable "device_keys" object leaves the pointer null, and every requested
  // user is then treated as left out.
  if (response.is_object())
    if (const auto a = response.find("device_keys"); a != response.end() && a->is_object()) answer = &*a;
  for (const auto& user : request.users) {
    // The default iterator is only a placeholder; the null test in the next condition keeps it
    // from being compared or read.
    const auto found = answer ? answer->find(user) : nlohmann::json::const_iterator{};
    if (!answer || found == answer->end() || !found->is_object()) {
      // Left out (a failure for this user): stays out of date, asked again after a pause.
      Pause& p = paused_[user];
      p.failures = std::min(p.failures + 1, 20);
      // The first omission waits 30 s, the second 60 s, the seventh 1920 s; the eighth would give
      // 3840 s and is cut to 3600 s. Holding failures at 20 keeps the shift within 64 bits.
      p.until_ms = sent_ms + std::min(kLongestPauseMs, kFirstPauseMs << (p.failures - 1));
      VLOG_DEBUG(kLog, "the server sent no device keys for {}; asking again in {} s", user, (p.until_ms - sent_ms) / 1000);
      continue;
    }
    paused_.erase(user);
    const nlohmann::json& published = *found;
    auto& known = devices_[user];
    // The new list is built beside the old one, since the checks and the comparison below still
    // need the old entries.
    std::map<std::string, Device> fresh;
    for (const auto& [device_id, object] : published.items()) {
      try {
        const DeviceKeys k = parse_device_keys(object);
        // The names inside the signed object must match the place where the server filed it, or
        // one device's keys could be passed off as another's.
        if (k.user_id != user || k.device_id != device_id) reject("names another user or device");
        const auto curve = k.key("curve25519");
        const auto ed = k.key("ed25519");
        if (!curve || !ed) reject("lacks its identity keys");
        if (!has_valid_self_signature(k)) reject("self-signature does not verify");
        // For our own device we know the right keys, so a validly signed object with other keys is
        // still refused.
        if (user == own.user_id && device_id == own.device_id && (*ed != own.ed25519_key || *curve != own.curve25519_key))
          reject("the server's keys for this device are not ours");
        // A device id keeps its signing key for life; a new key under an old id is an attack
        // or a server fault, and the old key stays.
        if (const auto old = known.find(device_id); old != known.end() && old->second.ed25519_key != *ed)
          reject("signing key changed");
        fresh[device_id] = Device{user, device_id, *curve, *ed, k.display_name(), object};
      } catch (const CryptoError& e) {
        VLOG_WARN(kLog, "rejected device keys of {} {}: {}", user, device_id, e.what());
        // A rejected object does not remove a device we already hold; a device never seen before
        // simply stays out of the list.
        if (const auto old = known.find(device_id); old != known.end()) fresh[device_id] = old->second;
      }
    }
    // Known devices that the answer no longer names are dropped, and marking them lets
    // take_changes report them as gone.
    for (const auto& [id, d] : known)
      if (!fresh.contains(id)) changed_devices_.mark(user, id);
    // The whole received object is compared, so a new display name under "unsigned" counts as a
    // change too.
    for (const auto& [id, d] : fresh)
      if (const auto old = known.find(id); old == known.end() || old->second.keys != d.keys) changed_devices_.mark(user, id);
    known = std::move(fresh);
    if (const auto t = tracked_.find(user); t != tracked_.end() && t->second) {
      t->second = false;
      changed_users_.mark("", user);
    }
  }
}

std::vector<Device> DeviceTracker::devices(std::string_view user_id) const {
  std::vector<Device> out;
  if (const auto it = devices_.find(std::string(user_id)); it != devices_.end())
    for (const auto& [id, d] : it->second) out.push_back(d);
  return out;
}

// The pointer leads into the tracker's own map and can dangle once handle_query or forget replaces
// or erases the list, so copy the device to keep it longer.
const Device* DeviceTracker::device(std::string_view user_id, std::string_view device_id) const {
  const auto it = devices_.find(std::string(user_id));
  if (it == devices_.end()) return nullptr;
  const auto d = it->second.find(std::string(device_id));
  return d == it->second.end() ? nullptr : &d->second;
}

const Device* DeviceTracker::find_by_curve_key(std::string_view user_id, std::string_view curve_key) const {
  const auto it = devices_.find(std::string(user_id));
  if (it == devices_.end()) return nullptr;
  for (const auto& [id, d] : it->second)
    if (d.curve25519_key == curve_key) return &d;
  return nullptr;
}

std::optional<std::string> DeviceTracker::user_record(const std::string& user) const {
  const auto it = tracked_.find(user);
  if (it == tracked_.end()) return std::nullopt;
  return nlohmann::json{{"user_id", user}, {"outdated", it->second}}.dump();
}

std::optional<std::string> DeviceTracker::device_record(const std::string& user, const std::string& device_id) const {
  const Device* d = device(user, device_id);
  // A marked device that has since been dropped ends here, which is how take_changes comes to
  // report nullopt for it.
  if (!d) return std::nullopt;
  return nlohmann::json{{"user_id", user}, {"device_id", device_id}, {"keys", d->keys}}.dump();
}

void DeviceTracker::take_changes(StateChanges& out) {
  for (const auto& [group, user] : changed_users_.take()) out.records[{users_collection, group, user}] = user_record(user);
  for (const auto& [user, id] : changed_devices_.take()) out.records[{devices_collection, user, id}] = device_record(user, id);
}

void DeviceTracker::all_records(StateChanges& out) const {
  for (const auto& [user, outdated] : tracked_) out.records[{users_collection, "", user}] = user_record(user);
  for (const auto& [user, list] : devices_)
    for (const auto& [id, d] : list) out.records[{devices_collection, user, id}] = device_record(user, id);
}

// The field names must match those written by user_record and device_record. A missing collection
// is skipped, while damaged text throws a JSON exception that OlmMachine::from_records turns into
// a CryptoError.
void DeviceTracker::load(const StoredRecords& stored) {
  if (const auto users = stored.find(users_collection); users != stored.end())
    for (const auto& text : users->second) {
      const auto j = nlohmann::json::parse(text);
      tracked_[j.at("user_id").get<std::string>()] = j.at("outdated").get<bool>();
    }
  if (const auto devices = stored.find(devices_collection); devices != stored.end())
    for (const auto& text : devices->second) {
      const auto j = nlohmann::json::parse(text);
      const std::string user = j.at("user_id").get<std::string>(), id = j.at("device_id").get<std::string>();
      devices_[user][id] = device_from(user, id, j.at("keys"));
    }
}

}  // namespace matrix::crypto
