#include "matrix/store/sqlite_page_memory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>

#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/store/sqlite.hpp"

using namespace matrix::store;
using matrix::Bytes;
using matrix::testing::TempDir;

namespace {

constexpr int rows = 1500;
constexpr int more_rows = 500;

// A row's value: 1,000 bytes that differ from row to row and from byte to byte.
Bytes value_of(int id) {
  Bytes v(1000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(id * 31 + i * 7 + (i >> 8));
  return v;
}

void create_table(Connection& c) {
  c.exec("PRAGMA cache_size = -16384");  // everything written stays in the cache until commit
  c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL)");
}

void insert(Statement& insert, int id) {
  const Bytes v = value_of(id);
  insert.bind(1, std::int64_t{id}).bind(2, matrix::ByteView(v)).run();
}

// Every row 0..count-1 is there with its own value.
void expect_rows(Connection& c, int count) {
  auto select = c.prepare("SELECT id, v FROM t ORDER BY id");
  int next = 0;
  while (select.step()) {
    ASSERT_EQ(select.column_int(0), next);
    ASSERT_EQ(select.column_blob(1), value_of(next)) << "row " << next;
    ++next;
  }
  EXPECT_EQ(next, count);
}

}  // namespace

// Two connections fill their caches in turn, so their pages sit side by side in the region. One
// of them lets its pages go and the free ones are given back while the other is still in the
// middle of a transaction whose pages exist only in its cache: what it commits and reads back
// must be exactly what it wrote, and the region must serve it again after being emptied.
TEST(SqlitePageMemory, GivesBackFreePagesWithoutTouchingThoseInUse) {
  sqlite3_shutdown();
  use_own_page_memory();
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  TempDir dir;

  auto writer = std::make_unique<Connection>(dir.path() / "writer.sqlite3");
  auto other = std::make_unique<Connection>(dir.path() / "other.sqlite3");
  create_table(*writer);
  create_table(*other);
  std::optional<Transaction> writing(std::in_place, *writer);
  std::optional<Transaction> other_writing(std::in_place, *other);
  {
    auto insert_writer = writer->prepare("INSERT INTO t(id, v) VALUES(?, ?)");
    auto insert_other = other->prepare("INSERT INTO t(id, v) VALUES(?, ?)");
    for (int id = 0; id < rows; ++id) {
      insert(insert_writer, id);
      insert(insert_other, id);
    }
  }
  // A page holds four rows: each cache holds hundreds of pages, all in the region.
  ASSERT_GT(pages_in_own_memory(), std::size_t{2 * rows / 5});

  other_writing.reset();
  other.reset();
  const std::size_t held = pages_in_own_memory();
  ASSERT_GT(held, std::size_t{rows / 5});
  release_free_page_memory();
  EXPECT_EQ(pages_in_own_memory(), held);

  {
    auto insert_writer = writer->prepare("INSERT INTO t(id, v) VALUES(?, ?)");
    for (int id = rows; id < rows + more_rows; ++id) insert(insert_writer, id);
  }
  writing->commit();
  writing.reset();
  expect_rows(*writer, rows + more_rows);

  writer.reset();
  EXPECT_EQ(pages_in_own_memory(), 0u);
  release_free_page_memory();
  Connection reopened(dir.path() / "writer.sqlite3");
  expect_rows(reopened, rows + more_rows);
  EXPECT_GT(pages_in_own_memory(), 0u);
}

// New stores use pages of 16 KiB: theirs come from the region too, and go back with the others.
TEST(SqlitePageMemory, HoldsThePagesOfStoresWithLargerPages) {
  sqlite3_shutdown();
  use_own_page_memory();
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  TempDir dir;
  {
    Connection large(dir.path() / "large.sqlite3");
    large.exec("PRAGMA page_size = 16384");
    create_table(large);
    Transaction writing(large);
    auto insert_large = large.prepare("INSERT INTO t(id, v) VALUES(?, ?)");
    for (int id = 0; id < rows; ++id) insert(insert_large, id);
    // Sixteen rows to a page.
    EXPECT_GT(pages_in_own_memory(), std::size_t{rows / 20});
    writing.commit();
    expect_rows(large, rows);
  }
  EXPECT_EQ(pages_in_own_memory(), 0u);
}
