#pragma once
// A thin RAII layer over the SQLite C API. Every statement is prepared once and reused with
// bound parameters; no SQL text is ever built from values.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/bytes.hpp"
#include "matrix/store/error.hpp"

namespace matrix::store {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binders take 1-based parameter indices, as SQLite does.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, ByteView blob);
  Statement& bind_null(int index);

  // Advances the statement: true while a row is available, false when done.
  bool step();
  // Runs a statement that returns no rows, then resets it.
  void run();
  // Clears the bindings and rewinds, so the statement can be reused.
  void reset();

  std::int64_t column_int(int index) const;
  std::string column_text(int index) const;
  Bytes column_blob(int index) const;
  bool column_is_null(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A statement that is reset when the scope ends, whatever way it ends.
class ResetGuard {
 public:
  explicit ResetGuard(Statement& s) : s_(s) {}
  ~ResetGuard() { s_.reset(); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  Statement& s_;
};

class Connection {
 public:
  explicit Connection(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fixed SQL (schema, pragmas); never used with values.
  void exec(const char* sql);
  Statement prepare(std::string_view sql);
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT, rolled back when the scope ends without commit().
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  void commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Connection& c_;
  bool done_ = false;
};

[[noreturn]] void throw_sqlite(sqlite3* db, int rc, std::string_view what);

// Caps what SQLite keeps cached in the whole process, over every connection: beyond it, pages
// of the page caches are reused instead of new ones allocated. Each connection's own cache size
// still applies below that. Every page is allocated on its own, from a region apart from the heap
// (sqlite_page_memory.hpp), so a released cache gives back all its memory. Call it before SQLite
// is first used.
void limit_sqlite_memory(std::int64_t bytes);

}  // namespace matrix::store
