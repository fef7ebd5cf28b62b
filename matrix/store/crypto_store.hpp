#pragma once
// Storage for the encryption machine: named values (the account, its identity keys, backup
// state, …) and records grouped in collections ("olm_sessions" grouped by the sender's key,
// "inbound_group_sessions" by room, "devices" by user, …). The machine chooses the collection
// and group names and the record format; the store keeps each record encrypted and addressed by
// keyed hashes of its names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/store/database.hpp"
#include "matrix/store/kv_table.hpp"

namespace matrix::store {

class CryptoStore {
 public:
  static constexpr const char* file_name = "crypto.sqlite3";

  CryptoStore(const std::filesystem::path& file, std::string_view passphrase);

  int schema_version() const { return db_.schema_version(); }
  // Runs `body` as one transaction (e.g. a new session and the account that made it together).
  void transaction(const std::function<void()>& body) { db_.transaction(body); }

  void put_value(std::string_view name, std::string_view value);
  std::optional<std::string> value(std::string_view name) const;
  void remove_value(std::string_view name);

  void put(std::string_view collection, std::string_view group, std::string_view id, std::string_view record);
  std::optional<std::string> get(std::string_view collection, std::string_view group, std::string_view id) const;
  // Every record of one group, in no particular order.
  std::vector<std::string> list(std::string_view collection, std::string_view group) const;
  // Every record of a collection, across groups, in no particular order.
  std::vector<std::string> list(std::string_view collection) const;
  void remove(std::string_view collection, std::string_view group, std::string_view id);
  void remove_group(std::string_view collection, std::string_view group);

  // Rows inserted, replaced or deleted since the store was opened (for tests and benchmarks).
  std::int64_t rows_changed() const;

  // Frees the cached pages nothing uses now (see Database::release_memory).
  bool release_memory() { return db_.release_memory(); }
  // Copies a long write-ahead log into the file (see Database::checkpoint_if_due).
  bool checkpoint_if_due() { return db_.checkpoint_if_due(); }

 private:
  mutable Database db_;
  KvTable kv_;
  mutable Statement put_, get_, list_group_, list_all_, remove_, remove_group_;
};

}  // namespace matrix::store
