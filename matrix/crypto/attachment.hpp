#pragma once
// Encrypted attachments: AES-256-CTR with a fresh key and IV per file, the SHA-256 of the
// ciphertext to detect damage, and the key as a JSON Web Key. The file record has the form
//   {"key": {"kty":"oct","key_ops":["encrypt","decrypt"],"alg":"A256CTR","k":…,"ext":true},
//    "iv": …, "hashes": {"sha256": …}, "v": "v2"}
// to which the uploader adds "url".
#include <nlohmann/json.hpp>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto {

struct EncryptedAttachment {
  Bytes ciphertext;
  nlohmann::json file;  // the record above, without "url"
};

// Consumes 40 random bytes: the key, then the upper half of the IV (the lower half, the block
// counter, starts at zero).
EncryptedAttachment encrypt_attachment(ByteView plaintext, RandomSource& random = system_random());

// Checks the record and the ciphertext's hash before decrypting anything. Throws
// CryptoError(malformed) for an unusable record and CryptoError(bad_mac) for a hash mismatch.
Bytes decrypt_attachment(ByteView ciphertext, const nlohmann::json& file);

}  // namespace matrix::crypto
