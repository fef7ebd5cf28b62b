#pragma once
// The one exception type of the encryption layer, a matrix::Error of kind `protocol`. `kind()`
// lets callers tell a forged or damaged message apart from a key they simply do not have yet,
// without parsing the text.
#include <string>

#include "matrix/core/error.hpp"

namespace matrix::crypto {

class CryptoError : public matrix::Error {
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
  CryptoError(Kind kind, const std::string& message) : matrix::Error(matrix::Error::Kind::protocol, message), kind_(kind) {}
  Kind reason() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace matrix::crypto
