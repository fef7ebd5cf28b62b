#pragma once
// A credential store that keeps nothing, for tests and benchmarks: the machine's keyring is not
// theirs to fill, so a session they sign in lands in the program's owner-only session file, exactly
// as on a desktop without a Secret Service.
#include <optional>
#include <string>

#include "src/core/credential_store.hpp"

namespace velto::testing {

class NoCredentialStore : public CredentialStore {
 public:
  bool set(const std::string&, const std::string&, const std::string&) override { return false; }
  std::optional<std::string> get(const std::string&, const std::string&) override { return std::nullopt; }
  bool remove(const std::string&, const std::string&) override { return false; }
};

}  // namespace velto::testing
