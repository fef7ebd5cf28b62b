#pragma once
// Plays the homeserver's part for the key endpoints and to-device delivery, in memory, so
// encryption machines can talk exactly as they would through a server. Used only by tests and
// benchmarks.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "matrix/crypto/machine/machine.hpp"

namespace matrix::testing {

struct KeyServer {
  using json = nlohmann::json;
  using OlmMachine = crypto::OlmMachine;
  using OutgoingRequest = crypto::OutgoingRequest;
  using DeviceKey = std::pair<std::string, std::string>;  // (user, device)

  json device_keys = json::object();        // user → device → keys
  std::map<DeviceKey, json> otks;           // key id → object
  std::map<DeviceKey, json> fallback;       // key id → object
  std::map<DeviceKey, std::vector<json>> inbox;
  std::vector<std::string> omitted_users;   // left out of every keys query answer
  std::int64_t now_ms = 0;

  json answer(OlmMachine& m, const OutgoingRequest& r) {
    const DeviceKey self{m.user_id(), m.device_id()};
    switch (r.type()) {
      case OutgoingRequest::Type::keys_upload: {
        const auto& u = r.as<crypto::KeysUploadRequest>();
        if (u.device_keys) device_keys[m.user_id()][m.device_id()] = *u.device_keys;
        otks[self].update(u.one_time_keys);
        if (!u.fallback_keys.empty()) fallback[self] = u.fallback_keys;
        return {{"one_time_key_counts", {{"signed_curve25519", otks[self].size()}}}};
      }
      case OutgoingRequest::Type::keys_query: {
        json out = {{"device_keys", json::object()}, {"failures", json::object()}};
        for (const auto& user : r.as<crypto::KeysQueryRequest>().users) {
          if (std::find(omitted_users.begin(), omitted_users.end(), user) != omitted_users.end()) continue;
          out["device_keys"][user] = device_keys.contains(user) ? device_keys[user] : json::object();
        }
        return out;
      }
      case OutgoingRequest::Type::keys_claim: {
        json out = {{"one_time_keys", json::object()}};
        for (const auto& [user, devices] : r.as<crypto::KeysClaimRequest>().one_time_keys)
          for (const auto& [device, algorithm] : devices) {
            auto& pool = otks[{user, device}];
            if (!pool.empty()) {
              out["one_time_keys"][user][device] = {{pool.begin().key(), pool.begin().value()}};
              pool.erase(pool.begin());
            } else if (!fallback[{user, device}].empty()) {
              out["one_time_keys"][user][device] = fallback[{user, device}];
            }
          }
        return out;
      }
      case OutgoingRequest::Type::to_device: {
        const auto& t = r.as<crypto::ToDeviceRequest>();
        for (const auto& [user, devices] : t.messages.items())
          for (const auto& [device, content] : devices.items())
            inbox[{user, device}].push_back({{"sender", m.user_id()}, {"type", t.event_type}, {"content", content}});
        return json::object();
      }
    }
    return json::object();
  }

  // Sends everything the machine has due, answering each, until nothing more is due.
  void run(OlmMachine& m) {
    for (int round = 0; round < 4; ++round) {
      const auto requests = m.outgoing_requests(now_ms);
      if (requests.empty()) return;
      send(m, requests);
    }
  }
  void send(OlmMachine& m, const std::vector<OutgoingRequest>& requests) {
    for (const auto& r : requests) m.mark_request_as_sent(r.id, answer(m, r));
  }
  // One sync: the device's to-device inbox and its key count.
  crypto::SyncOutcome deliver(OlmMachine& m) {
    crypto::SyncChanges changes;
    changes.to_device_events = std::move(inbox[{m.user_id(), m.device_id()}]);
    inbox.erase({m.user_id(), m.device_id()});
    changes.one_time_key_counts = {{"signed_curve25519", otks[{m.user_id(), m.device_id()}].size()}};
    return m.receive_sync_changes(changes);
  }
};

}  // namespace matrix::testing
