/*
 * Converts a machine request into one HTTP call by visiting the variant in its body. The kind of
 * request picks the path and the JSON body. The method is set to post beforehand, so only the put
 * branch overrides it, along with the repeat setting.
 */
#include "matrix/crypto/client/requests.hpp"

#include <type_traits>

namespace matrix::crypto {

core::ApiRequest to_api_request(const OutgoingRequest& request) {
  core::ApiRequest api;
  api.method = core::Method::post;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, KeysUploadRequest>) {
          api.path = {"_matrix", "client", "v3", "keys", "upload"};
          nlohmann::json body = nlohmann::json::object();
          if (r.device_keys) body["device_keys"] = *r.device_keys;
          // Empty maps are left out instead of sent as empty objects: with only fallback keys the
          // body has that single member, and with nothing to upload it is {}.
          if (!r.one_time_keys.empty()) body["one_time_keys"] = r.one_time_keys;
          if (!r.fallback_keys.empty()) body["fallback_keys"] = r.fallback_keys;
          api.body = std::move(body);
        } else if constexpr (std::is_same_v<T, KeysQueryRequest>) {
          api.path = {"_matrix", "client", "v3", "keys", "query"};
          nlohmann::json users = nlohmann::json::object();
          // An empty array asks for all of the user's devices.
          for (const auto& u : r.users) users[u] = nlohmann::json::array();
          api.body = nlohmann::json{{"device_keys", users}, {"timeout", r.timeout.count()}};
        } else if constexpr (std::is_same_v<T, KeysClaimRequest>) {
          api.path = {"_matrix", "client", "v3", "keys", "claim"};
          api.body = nlohmann::json{{"one_time_keys", r.one_time_keys}, {"timeout", r.timeout.count()}};
        } else {
          // This branch takes every kind not matched above, so a new alternative in the variant
          // also lands here and compiles only if it has event_type and messages.
          api.method = core::Method::put;
          api.path = {"_matrix", "client", "v3", "sendToDevice", r.event_type, request.id};
          api.body = nlohmann::json{{"messages", r.messages}};
          // The transaction id lets the server drop a repeat, so a lost answer can be retried.
          api.repeat = core::Repeat::always;
        }
      },
      request.body);
  return api;
}

}  // namespace matrix::crypto
