#pragma once
// The operating system's credential store, as the stored session uses it: one secret text per
// (service, user) entry. The desktop's Secret Service is reached through libsecret on the blocking
// pool with a time limit, so a keyring that never answers cannot hold up sign-in or start-up.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velto {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Each call blocks; false / nullopt when the store is unreachable, refuses or has no entry.
  virtual bool set(const std::string& service, const std::string& user, const std::string& secret) = 0;
  virtual std::optional<std::string> get(const std::string& service, const std::string& user) = 0;
  virtual bool remove(const std::string& service, const std::string& user) = 0;
};

// The Secret Service through libsecret; each call gives up after `limit`.
std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace velto
