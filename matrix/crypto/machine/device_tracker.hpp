#pragma once
// Whose devices we follow, which of those lists are out of date, and the devices themselves as
// the server published them with a valid self-signature. Builds the key queries and reads their
// answers; a user the server leaves out of an answer is asked again only after a growing pause.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/crypto/machine/records.hpp"
#include "matrix/crypto/machine/requests.hpp"

namespace matrix::crypto {

// A device whose keys were published with a valid self-signature.
struct Device {
  std::string user_id;
  std::string device_id;
  std::string curve25519_key;
  std::string ed25519_key;
  std::optional<std::string> display_name;
  nlohmann::json keys;  // the signed device-keys object as received
};

// Who we are, so our own device's published keys can be checked.
struct OwnIdentity {
  std::string user_id;
  std::string device_id;
  std::string curve25519_key;
  std::string ed25519_key;
};

class DeviceTracker {
 public:
  static constexpr const char* users_collection = "tracked_users";
  static constexpr const char* devices_collection = "devices";

  // Starts following these users; their lists are out of date until queried.
  void track(const std::vector<std::string>& user_ids);
  bool is_tracked(std::string_view user_id) const;
  // The server says these users' devices changed (only followed users count).
  void mark_changed(const std::vector<std::string>& user_ids);
  // We share no room with these users any more: stop following them and forget their devices.
  void forget(const std::vector<std::string>& user_ids, std::string_view own_user_id);

  // A query for every out-of-date user that is not waiting out a pause, if any.
  std::optional<KeysQueryRequest> query_due(std::int64_t now_ms) const;
  // The answer to `request`, sent at `sent_ms`.
  void handle_query(const KeysQueryRequest& request, const nlohmann::json& response, std::int64_t sent_ms,
                    const OwnIdentity& own);

  std::vector<Device> devices(std::string_view user_id) const;
  const Device* device(std::string_view user_id, std::string_view device_id) const;
  const Device* find_by_curve_key(std::string_view user_id, std::string_view curve_key) const;

  void take_changes(StateChanges& out);
  void all_records(StateChanges& out) const;
  void load(const StoredRecords& stored);

 private:
  struct Pause {
    int failures = 0;
    std::int64_t until_ms = 0;
  };
  std::optional<std::string> device_record(const std::string& user, const std::string& device_id) const;
  std::optional<std::string> user_record(const std::string& user) const;

  std::map<std::string, bool> tracked_;  // user → device list out of date
  std::map<std::string, std::map<std::string, Device>> devices_;
  // Users the server left out of an answer; kept in memory only, so a restart asks once more.
  std::map<std::string, Pause> paused_;
  ChangedRecords changed_users_, changed_devices_;
};

}  // namespace matrix::crypto
