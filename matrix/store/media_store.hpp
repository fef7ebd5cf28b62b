#pragma once
// The cache of downloaded media (files and thumbnails), encrypted like every store, addressed by
// a keyed hash of the caller's name for the content (its source and wanted size), and kept
// below a size limit by dropping what was used least recently.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "matrix/store/database.hpp"

namespace matrix::store {

class MediaStore {
 public:
  static constexpr const char* file_name = "media.sqlite3";

  MediaStore(const std::filesystem::path& file, std::string_view passphrase);

  int schema_version() const { return db_.schema_version(); }

  void put(std::string_view name, ByteView content);
  // The content, and marks it used now.
  std::optional<Bytes> get(std::string_view name);
  void remove(std::string_view name);
  // Drops the least recently used entries until the contents take at most `max_bytes`.
  void trim(std::uint64_t max_bytes);
  std::uint64_t total_bytes() const;

  // Frees the cached pages nothing uses now (see Database::release_memory).
  bool release_memory() { return db_.release_memory(); }
  // Copies a long write-ahead log into the file (see Database::checkpoint_if_due).
  bool checkpoint_if_due() { return db_.checkpoint_if_due(); }

 private:
  mutable Database db_;
  std::int64_t clock_ = 0;  // use order; continues from the stored maximum
  mutable Statement put_, get_, touch_, remove_, total_;
};

}  // namespace matrix::store
