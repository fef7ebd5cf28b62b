#pragma once
// Access to the real test homeserver (Synapse) for integration tests: its URL from
// VELTO_TEST_HOMESERVER, and fresh users made through its open registration.
#include "matrix/core/api.hpp"
#include "matrix/core/http.hpp"
#include "matrix/core/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <openssl/rand.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace matrix::testing {

inline std::optional<std::string> test_homeserver() {
  const char* url = std::getenv("VELTO_TEST_HOMESERVER");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}


inline std::string random_suffix() {
  unsigned char bytes[6];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

struct TestUser {
  std::string localpart;
  std::string password;
  std::string user_id;
  // Only when signed in on registration.
  std::string device_id;
  std::string access_token;
};

// Registers a new user with the m.login.dummy flow; with `sign_in` the registration also signs
// in a new device and the user carries its access token.
inline boost::asio::awaitable<TestUser> register_user(core::HttpClient& http, const core::Url& homeserver,
                                                      std::string prefix = "mcore", bool sign_in = false) {
  TestUser user{prefix + "_" + random_suffix(), "pw " + random_suffix() + " ", "", "", ""};
  core::ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "client", "v3", "register"};
  request.body = core::json{{"username", user.localpart},
                            {"password", user.password},
                            {"inhibit_login", !sign_in},
                            {"auth", {{"type", "m.login.dummy"}}}};
  auto answer = co_await core::call_api(http, homeserver, request);
  user.user_id = answer.at("user_id").get<std::string>();
  if (sign_in) {
    user.device_id = answer.at("device_id").get<std::string>();
    user.access_token = answer.at("access_token").get<std::string>();
  }
  co_return user;
}

}  // namespace matrix::testing
