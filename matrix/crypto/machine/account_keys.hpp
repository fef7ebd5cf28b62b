#pragma once
// This device's Olm account and what the server holds of it: whether the device keys are
// published, how many one-time keys the server last said it holds, and whether a new fallback key
// is due. Decides when to top up one-time keys and builds the upload.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/crypto/machine/records.hpp"
#include "matrix/crypto/machine/requests.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/random.hpp"

namespace matrix::crypto {

class AccountKeys {
 public:
  static constexpr const char* collection = "account";

  static AccountKeys create(std::string user_id, std::string device_id, RandomSource& random);
  // From the one stored record; throws CryptoError(malformed) when it is damaged.
  static AccountKeys from_record(const std::string& record);

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  const olm::Account& account() const { return account_; }
  // Signs `object` in place with our Ed25519 key, as this user and device.
  void sign(nlohmann::json& object) const;
  // Our device-keys object, signed.
  nlohmann::json device_keys() const;

  // What the server reported: the one-time key counts (of a sync or an upload's answer) and the
  // fallback key types it still holds unused.
  void server_reported(const std::optional<std::map<std::string, std::uint64_t>>& counts,
                       const std::optional<std::vector<std::string>>& unused_fallback_types);
  // Generates the one-time keys that bring the server back to its target, and a fallback key
  // when one is due. One-time keys only once the server has told us its count: before that, a
  // start would publish keys on top of those it holds, and the account would forget the oldest.
  void top_up(RandomSource& random);
  // Whether anything is left to publish.
  bool upload_due() const;
  KeysUploadRequest upload_request() const;
  // The server accepted `request` and answered `response`.
  void uploaded(const KeysUploadRequest& request, const nlohmann::json& response);
  // The account after a new inbound session used up a one-time key.
  void replace_account(olm::Account account);

  std::optional<std::uint64_t> server_key_count() const { return server_key_count_; }

  std::string record() const;
  // Adds the record to `out` when it changed since the last call.
  void take_changes(StateChanges& out);

 private:
  AccountKeys() = default;

  std::string user_id_;
  std::string device_id_;
  olm::Account account_;
  bool device_keys_uploaded_ = false;
  std::optional<std::uint64_t> server_key_count_;  // unknown until the server reports it
  bool fallback_needed_ = true;
  bool changed_ = true;
};

}  // namespace matrix::crypto
