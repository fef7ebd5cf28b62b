#pragma once
// Media keys: the page never sees a content URI or an attachment's decryption material. Every
// record that names media carries a short key instead, and the process-wide registry remembers
// which source each key stands for, so the "media" scheme can fetch (and decrypt) it later.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "matrix/media/source.hpp"

namespace velto {

// 16 lowercase hex digits: the 64-bit FNV-1a hash of the source text.
using MediaKey = std::string;

// The text a source is known by: the content URI, or "enc:" + the ciphertext's content URI.
std::string media_source_text(const matrix::media::MediaSource& source);

// The 64-bit FNV-1a hash of `text`, written as 16 lowercase hex digits with leading zeros.
MediaKey media_key_for_text(std::string_view text);

// Key → source. Entries are only ever added: a key handed to the page stays loadable for the life
// of the process. The first source registered under a key keeps it.
class MediaRegistry {
 public:
  MediaKey add(const matrix::media::MediaSource& source);
  std::optional<matrix::media::MediaSource> find(std::string_view key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, matrix::media::MediaSource> entries_;
};

// The process-wide registry, created on first use.
MediaRegistry& media_registry();

// Registers `source` in the process-wide registry and returns its key.
MediaKey register_media_source(const matrix::media::MediaSource& source);

// The key of an avatar URL, or none when it is absent or not a valid content URI (then nothing is
// registered).
std::optional<MediaKey> avatar_media_key(const std::optional<std::string>& avatar_url);

}  // namespace velto
