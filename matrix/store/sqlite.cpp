/*
 * Wraps SQLite handles in owning types: a Connection prepares Statements, and a Transaction rolls
 * back unless it was committed. Error codes become StoreError, except in destructors and reset,
 * which ignore them. A statement is bound, stepped and then reset before its next use; run does
 * the last two itself, while readers of rows must reset on their own.
 */
#include "matrix/store/sqlite.hpp"

#include <fmt/format.h>

#include <utility>

#include "matrix/store/sqlite_page_memory.hpp"

namespace matrix::store {

void throw_sqlite(sqlite3* db, int rc, std::string_view what) {
  // With a connection the message describes its latest error, so this has to run before another
  // call on the same handle.
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StoreError(fmt::format("{}: {}", what, msg ? msg : "unknown SQLite error"));
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The persistent flag tells SQLite that the statement will be kept and reused many times.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db, rc, "store query could not be prepared");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The source is left with null, so the handle is finalized once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Releases the statement held so far before taking over the other one.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc, "store parameter");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so callers may bind a temporary that is gone
  // by the time the statement runs.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc, "store parameter");
  return *this;
}

Statement& Statement::bind(int index, ByteView blob) {
  // A zero-length blob must still be a blob, not NULL: SQLite wants a non-null pointer for that.
  static const unsigned char empty = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(),
                               SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc, "store parameter");
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc, "store parameter");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_sqlite(db_, rc, "store query failed");
}

void Statement::run() {
  // Resets even when step throws, so a failed statement can be bound and run again.
  ResetGuard guard(*this);
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it repeats the error of the last step, which step has already
  // thrown.
  sqlite3_reset(stmt_);
  // A reset alone keeps the bound values. Clearing them frees their copies, and a parameter
  // forgotten next time is NULL instead of a stale value.
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its length, because fetching may convert the value and change the
  // byte count.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Bytes Statement::column_blob(int index) const {
  auto p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  // NULL and a zero-length blob both come out empty here; column_is_null tells them apart.
  return p ? Bytes(p, p + n) : Bytes();
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

Connection::Connection(const std::filesystem::path& file) {
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must not use it from two
  // threads at once.
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Copied before closing, since the message belongs to the handle, which can exist even when
    // opening failed.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(fmt::format("cannot open store {}: {}", file.filename().string(), msg));
  }
  sqlite3_extended_result_codes(db_, 1);
  // Waits up to 5000 milliseconds for another connection's lock before reporting busy.
  sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
  // Unlike sqlite3_close, this accepts statements that are still open and delays the real close
  // until they are finalized.
  if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw StoreError(fmt::format("store statement failed: {}", msg));
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

// IMMEDIATE takes the write lock at once, so contention shows up here and not halfway through the
// changes.
Transaction::Transaction(Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Calls SQLite directly because exec throws, which a destructor must not do.
  if (!done_) sqlite3_exec(c_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  c_.exec("COMMIT");
  // Reached only if the commit succeeded; after a failed one the destructor still rolls back.
  done_ = true;
}

// Must run before anything else initialises SQLite, as sqlite3_config is refused after that.
void limit_sqlite_memory(std::int64_t bytes) {
  use_own_page_memory();
  // Without this, every page cache starts with one block for its first pages, which stays
  // allocated for the connection's life even after its pages are let go. Set before the limit
  // below, which initialises the library.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  // A soft limit: SQLite frees cached pages to stay under it, but goes over rather than fail an
  // allocation.
  sqlite3_soft_heap_limit64(bytes);
}

}  // namespace matrix::store
