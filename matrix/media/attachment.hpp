#pragma once
// Encrypted attachments: files are encrypted with AES-256-CTR under a fresh key before upload, and
// the event carries the key, the initial counter block and the SHA-256 of the ciphertext. A
// download is verified against that hash before a single decrypted byte is handed out.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/crypto/primitives.hpp"
#include "matrix/media/source.hpp"

namespace matrix::media {

// Reads the "file" object of an event. Throws matrix::Error (protocol) when it lacks a field.
EncryptedFile encrypted_file_from_json(const nlohmann::json& file);
nlohmann::json encrypted_file_to_json(const EncryptedFile& file);

// The decryption material of an attachment, checked: a 32-byte AES-256-CTR key, a 16-byte
// counter block and a 32-byte SHA-256 digest. Throws matrix::Error (protocol) for a record that
// does not describe a version-2 AES-256-CTR attachment with a SHA-256 hash.
struct AttachmentKeys {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 32> sha256{};

  static AttachmentKeys from(const EncryptedFile& file);
  ~AttachmentKeys() { crypto::wipe(key); }
};

// Incremental SHA-256 of a ciphertext, compared with the expected digest at the end.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(ByteView data);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

// Decrypts (or encrypts: CTR is symmetric) `data` in place, `data` starting `offset` bytes into the
// attachment. `offset` must be a multiple of 16.
void aes_ctr_at(const AttachmentKeys& keys, std::uint64_t offset, std::span<std::uint8_t> data);

// Checks the SHA-256 of the whole ciphertext, then decrypts it. Throws matrix::Error (protocol)
// "the attachment's hash does not match" when the ciphertext is not the one the sender hashed.
Bytes decrypt_attachment(ByteView ciphertext, const EncryptedFile& file);

struct EncryptedAttachment {
  Bytes ciphertext;
  EncryptedFile file;  // everything but `url`, which the upload gives
};

// Encrypts a file for upload under a fresh random key and counter block.
EncryptedAttachment encrypt_attachment(ByteView plaintext, crypto::RandomSource& random);

}  // namespace matrix::media
