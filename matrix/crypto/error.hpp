#pragma once
// The one exception type of the encryption layer. `kind` lets callers tell a forged or damaged
// message apart from a key they simply do not have yet, without parsing the text.
#include <stdexcept>
#include <string>

namespace matrix::crypto {

class CryptoError : public std::runtime_error {
 public:
  enum class Kind {
    malformed,          // input that does not decode (base64, wire format, JSON, key length)
    bad_mac,            // authentication code does not match: damaged or forged
    bad_signature,      // Ed25519 signature does not verify
    unknown_key,        // the message names a key or session we do not hold
    unknown_index,      // a group message older than the first index we know
    replayed_index,     // a group message index already seen with another event
    limit,              // a message too far ahead of the chain, or a similar bound
    library,            // OpenSSL reported a failure
  };
  CryptoError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace matrix::crypto
