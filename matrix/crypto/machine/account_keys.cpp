/*
 * Keeps a device's key account in step with the server. Server reports update the known count and
 * flag a due fallback key, top_up generates what is lacking, upload_request signs what is
 * unpublished, and uploaded marks it as published. Call uploaded before generating more keys,
 * because it marks everything in the account and not just what the request carried. Changes raise
 * a flag that take_changes turns into a record, which from_record can restore.
 */
#include "matrix/crypto/machine/account_keys.hpp"

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/canonical_json.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/machine/device_keys.hpp"

namespace matrix::crypto {
namespace {

constexpr const char* kSignedCurve = "signed_curve25519";
// The server keeps about half of what our account can hold, so claims never push out keys
// whose messages are still on their way.
constexpr std::uint64_t kTargetOneTimeKeys = olm::kMaxOneTimeKeys / 2;

}  // namespace

AccountKeys AccountKeys::create(std::string user_id, std::string device_id, RandomSource& random) {
  AccountKeys a;
  a.user_id_ = std::move(user_id);
  a.device_id_ = std::move(device_id);
  a.account_ = olm::Account::create(random);
  return a;
}

void AccountKeys::sign(nlohmann::json& object) const {
  sign_json(object, account_.ed25519(), user_id_, "ed25519:" + device_id_);
}

nlohmann::json AccountKeys::device_keys() const {
  nlohmann::json keys = {
      {"user_id", user_id_},
      {"device_id", device_id_},
      {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
      {"keys", {{"curve25519:" + device_id_, account_.curve25519_key()}, {"ed25519:" + device_id_, account_.ed25519_key()}}},
  };
  sign(keys);
  return keys;
}

void AccountKeys::server_reported(const std::optional<std::map<std::string, std::uint64_t>>& counts,
                                  const std::optional<std::vector<std::string>>& unused_fallback_types) {
  // A missing report leaves the count alone, while a report that omits our algorithm means zero
  // keys. A first report of zero still counts as a change, because an unknown count differs from
  // 0.
  if (counts) {
    const auto c = counts->find(kSignedCurve);
    const std::uint64_t count = c == counts->end() ? 0 : c->second;
    if (server_key_count_ != count) changed_ = true;
    server_key_count_ = count;
  }
  // A key type absent from the unused list means our fallback key was used, so a new one is due.
  // Before the first upload the absence says nothing, as the server has no key of ours yet.
  if (unused_fallback_types && device_keys_uploaded_ &&
      std::find(unused_fallback_types->begin(), unused_fallback_types->end(), kSignedCurve) == unused_fallback_types->end() &&
      !fallback_needed_) {
    fallback_needed_ = true;
    changed_ = true;
  }
}

void AccountKeys::top_up(RandomSource& random) {
  if (server_key_count_) {
    // Keys waiting for upload count as held, so a repeated call adds none. With a target of 50, 30
    // on the server and 5 waiting, 15 are generated. The comparison also keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t held = *server_key_count_ + account_.one_time_keys().size();
    if (held < kTargetOneTimeKeys) {
      account_.generate_one_time_keys(kTargetOneTimeKeys - held, random);
      changed_ = true;
    }
  }
  // Does not wait for a server count, so a new account gets its fallback key on the first call.
  if (fallback_needed_) {
    account_.generate_fallback_key(random);
    fallback_needed_ = false;
    changed_ = true;
  }
}

bool AccountKeys::upload_due() const {
  return !device_keys_uploaded_ || !account_.one_time_keys().empty() || !account_.unpublished_fallback_key().empty();
}

// Marks nothing as published, so after a failed upload the same keys can be requested again.
KeysUploadRequest AccountKeys::upload_request() const {
  KeysUploadRequest r;
  if (!device_keys_uploaded_) r.device_keys = device_keys();
  auto signed_key = [&](const std::string& key, bool fallback) {
    nlohmann::json obj = {{"key", key}};
    // Set before signing, so that the signature covers the flag.
    if (fallback) obj["fallback"] = true;
    sign(obj);
    return obj;
  };
  for (const auto& [id, key] : account_.one_time_keys()) r.one_time_keys[std::string(kSignedCurve) + ":" + id] = signed_key(key, false);
  for (const auto& [id, key] : account_.unpublished_fallback_key())
    r.fallback_keys[std::string(kSignedCurve) + ":" + id] = signed_key(key, true);
  return r;
}

void AccountKeys::uploaded(const KeysUploadRequest& request, const nlohmann::json& response) {
  account_.mark_keys_as_published();
  if (request.device_keys) device_keys_uploaded_ = true;
  changed_ = true;
  const auto counts = response.is_object() ? response.find("one_time_key_counts") : response.end();
  if (response.is_object() && counts != response.end() && counts->is_object()) {
    const auto c = counts->find(kSignedCurve);
    // A missing, negative or non-integer count becomes 0, which lets the next top_up fill up to
    // the target. Without a counts object in the answer, the earlier count stays.
    server_key_count_ = (c != counts->end() && c->is_number_integer() && c->get<std::int64_t>() >= 0) ? c->get<std::uint64_t>() : 0;
  }
}

// The upload state and server count are kept, so the new account must be a successor of the
// current one.
void AccountKeys::replace_account(olm::Account account) {
  account_ = std::move(account);
  changed_ = true;
}

std::string AccountKeys::record() const {
  // An unknown count is stored as null to keep it apart from 0, which would make top_up generate
  // keys right after a restart.
  return nlohmann::json{{"user_id", user_id_},
                        {"device_id", device_id_},
                        {"account", base64_encode(account_.serialise())},
                        {"device_keys_uploaded", device_keys_uploaded_},
                        {"server_key_count", server_key_count_ ? nlohmann::json(*server_key_count_) : nlohmann::json()},
                        {"fallback_needed", fallback_needed_}}
      .dump();
}

AccountKeys AccountKeys::from_record(const std::string& record) {
  // Turns JSON failures, such as a missing member or a wrong type, into CryptoError; other
  // exceptions from the decoding steps pass through unchanged.
  try {
    const auto j = nlohmann::json::parse(record);
    AccountKeys a;
    a.user_id_ = j.at("user_id").get<std::string>();
    a.device_id_ = j.at("device_id").get<std::string>();
    a.account_ = olm::Account::deserialise(base64_decode(j.at("account").get<std::string>()));
    a.device_keys_uploaded_ = j.at("device_keys_uploaded").get<bool>();
    if (const auto& c = j.at("server_key_count"); !c.is_null()) a.server_key_count_ = c.get<std::uint64_t>();
    a.fallback_needed_ = j.at("fallback_needed").get<bool>();
    // New objects start as changed, but this one equals its stored record and needs no write.
    a.changed_ = false;
    return a;
  } catch (const nlohmann::json::exception& e) {
    throw CryptoError(CryptoError::Kind::malformed, std::string("stored account is damaged: ") + e.what());
  }
}

void AccountKeys::take_changes(StateChanges& out) {
  if (!changed_) return;
  out.records[{collection, "", ""}] = record();
  // The record is handed over once, so the caller must store it; the next call adds nothing unless
  // something changed again.
  changed_ = false;
}

}  // namespace matrix::crypto
