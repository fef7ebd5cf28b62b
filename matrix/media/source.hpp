#pragma once
// Where a piece of media lives, as events describe it: a plain content URI ("mxc://server/id") or
// an encrypted attachment (the ciphertext's content URI plus the key, IV and hashes needed to
// decrypt and verify it).
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace matrix::media {

// The "key" object of an encrypted attachment: a JSON Web Key holding the AES-256 key.
struct JsonWebKey {
  std::string kty = "oct";
  std::vector<std::string> key_ops{"encrypt", "decrypt"};
  std::string alg = "A256CTR";
  std::string k;  // unpadded URL-safe base64 of the 32-byte key
  bool ext = true;

  friend bool operator==(const JsonWebKey&, const JsonWebKey&) = default;
};

// The "file" object of an encrypted attachment.
struct EncryptedFile {
  std::string url;  // content URI of the ciphertext
  JsonWebKey key;
  std::string iv;                             // unpadded base64 of the 16-byte counter block
  std::map<std::string, std::string> hashes;  // algorithm → unpadded base64 digest ("sha256")
  std::string v = "v2";

  friend bool operator==(const EncryptedFile&, const EncryptedFile&) = default;
};

// A plain content URI, or an encrypted attachment.
using MediaSource = std::variant<std::string, EncryptedFile>;

inline bool is_encrypted(const MediaSource& source) { return std::holds_alternative<EncryptedFile>(source); }

// The content URI the bytes are fetched from (the ciphertext's for an encrypted attachment).
inline const std::string& content_uri(const MediaSource& source) {
  if (const auto* file = std::get_if<EncryptedFile>(&source)) return file->url;
  return std::get<std::string>(source);
}

// A content URI split into its server name and media id.
struct ContentUri {
  std::string server_name;
  std::string media_id;
};

// Parses "mxc://<server name>/<media id>" with core::MxcUri (the one validator of content URIs):
// the server name is a DNS name, an IPv4 address or a bracketed IPv6 address with an optional
// port, never "." or ".."; the media id is ASCII letters, digits, "-" and "_". Returns false (and
// leaves `out` unspecified) for anything else.
bool parse_content_uri(std::string_view text, ContentUri& out);
bool is_valid_content_uri(std::string_view text);

}  // namespace matrix::media
