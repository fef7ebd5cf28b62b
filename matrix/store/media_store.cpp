/*
 * Stores encrypted content under a keyed hash of its name, with its plain size and a use number
 * beside it. Both put and get advance one shared counter, and that number gives the order in which
 * trim drops rows. The counter and the prepared statements are used under the database lock.
 */
#include "matrix/store/media_store.hpp"

#include <array>

namespace matrix::store {
namespace {

constexpr std::array<Migration, 1> migrations{{
    {1, R"sql(
CREATE TABLE media (
  name_key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL, size INTEGER NOT NULL, last_used INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX media_last_used ON media(last_used);
)sql"},
}};

}  // namespace

MediaStore::MediaStore(const std::filesystem::path& file, std::string_view passphrase)
    : db_(file, passphrase, "media", migrations) {
  Connection& c = db_.connection();
  put_ = c.prepare("INSERT OR REPLACE INTO media(name_key, data, size, last_used) VALUES (?1, ?2, ?3, ?4)");
  get_ = c.prepare("SELECT data FROM media WHERE name_key = ?1");
  touch_ = c.prepare("UPDATE media SET last_used = ?2 WHERE name_key = ?1");
  remove_ = c.prepare("DELETE FROM media WHERE name_key = ?1");
  total_ = c.prepare("SELECT coalesce(sum(size), 0) FROM media");
  Statement s = c.prepare("SELECT coalesce(max(last_used), 0) FROM media");
  // An empty table gives 0, so the first put is numbered 1. Starting from the stored maximum keeps
  // later uses ordered after those of earlier runs.
  if (s.step()) clock_ = s.column_int(0);
}

void MediaStore::put(std::string_view name, ByteView content) {
  auto lock = db_.lock();
  Bytes k = db_.cipher().key("media", name);
  // The size kept is that of the plain content, so total_bytes and trim do not count what
  // encryption adds.
  put_.bind(1, k)
      .bind(2, db_.cipher().encrypt(record_context("media", {&k}), content))
      .bind(3, static_cast<std::int64_t>(content.size()))
      .bind(4, ++clock_);
  put_.run();
}

std::optional<Bytes> MediaStore::get(std::string_view name) {
  auto lock = db_.lock();
  Bytes k = db_.cipher().key("media", name);
  Bytes sealed;
  {
    // The inner scope ends the read before the same row is updated below.
    ResetGuard g(get_);
    get_.bind(1, k);
    if (!get_.step()) return std::nullopt;
    sealed = get_.column_blob(0);
  }
  Bytes content = db_.cipher().decrypt(record_context("media", {&k}), sealed);
  touch_.bind(1, k).bind(2, ++clock_);
  touch_.run();
  return content;
}

void MediaStore::remove(std::string_view name) {
  auto lock = db_.lock();
  Bytes k = db_.cipher().key("media", name);
  remove_.bind(1, k);
  remove_.run();
}

std::uint64_t MediaStore::total_bytes() const {
  auto lock = db_.lock();
  ResetGuard g(total_);
  return total_.step() ? static_cast<std::uint64_t>(total_.column_int(0)) : 0;
}

void MediaStore::trim(std::uint64_t max_bytes) {
  db_.transaction([&] {
    std::uint64_t total = total_bytes();
    if (total <= max_bytes) return;
    Statement oldest = db_.connection().prepare("SELECT name_key, size FROM media ORDER BY last_used ASC");
    // Keys are gathered first and deleted after the query is reset, since changing a table while a
    // query walks it can disturb the walk. With sizes 40, 30 and 50, oldest first, and a limit of
    // 60, the total goes 120, 80, 50, so two rows are dropped.
    std::vector<Bytes> drop;
    while (total > max_bytes && oldest.step()) {
      drop.push_back(oldest.column_blob(0));
      total -= static_cast<std::uint64_t>(oldest.column_int(1));
    }
    oldest.reset();
    for (const Bytes& k : drop) {
      remove_.bind(1, k);
      remove_.run();
    }
  });
}

}  // namespace matrix::store
