/*
 * Derives short keys from media sources and keeps the mapping back. A source is reduced to text,
 * the text is hashed, and the hex string indexes a mutex-guarded map, so registering the same
 * source again gives the same key.
 */
#include "src/media/media_key.hpp"

#include <cstdint>

namespace velto {

std::string media_source_text(const matrix::media::MediaSource& source) {
  if (matrix::media::is_encrypted(source)) return "enc:" + matrix::media::content_uri(source);
  return matrix::media::content_uri(source);
}

MediaKey media_key_for_text(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Read as unsigned, since a sign-extended byte above 0x7f would flip the upper hash bits too.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  static constexpr char digits[] = "0123456789abcdef";
  MediaKey key(16, '0');
  // Filled from the right, lowest four bits first: for "a" the first digit written is the final
  // "c".
  for (int i = 15; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = digits[hash & 0xf];
    hash >>= 4;
  }
  return key;
}

MediaKey MediaRegistry::add(const matrix::media::MediaSource& source) {
  MediaKey key = media_key_for_text(media_source_text(source));
  std::lock_guard lock(mutex_);
  if (!entries_.contains(key)) entries_.emplace(key, source);
  return key;
}

std::optional<matrix::media::MediaSource> MediaRegistry::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  // Copied out while the lock is held, so the caller's source does not depend on the map.
  return it->second;
}

std::size_t MediaRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

MediaRegistry& media_registry() {
  static MediaRegistry registry;
  return registry;
}

MediaKey register_media_source(const matrix::media::MediaSource& source) { return media_registry().add(source); }

std::optional<MediaKey> avatar_media_key(const std::optional<std::string>& avatar_url) {
  if (!avatar_url || !matrix::media::is_valid_content_uri(*avatar_url)) return std::nullopt;
  return register_media_source(*avatar_url);
}

}  // namespace velto
