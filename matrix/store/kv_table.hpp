#pragma once
// The table of named values ("kv") that both the state store and the crypto store keep.
#include <optional>
#include <string>
#include <string_view>

#include "matrix/store/database.hpp"

namespace matrix::store {

// Values encrypted and addressed by a keyed hash of their name, in the table
// `kv(name_key, data)` that the owning store's schema creates.
class KvTable {
 public:
  explicit KvTable(Database& db);

  void put(std::string_view name, std::string_view value);
  std::optional<std::string> get(std::string_view name) const;
  void remove(std::string_view name);

 private:
  Database& db_;
  mutable Statement put_, get_, remove_;
};

}  // namespace matrix::store
