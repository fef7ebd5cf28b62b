#pragma once
#include <string>

#include "matrix/core/error.hpp"

namespace matrix::store {

// Any failure of a local store: SQLite, decryption, a refused passphrase, a schema we cannot read.
class StoreError : public matrix::Error {
 public:
  explicit StoreError(std::string message) : matrix::Error(Kind::storage, std::move(message)) {}
};

// The passphrase does not open this store. Nothing in the store was changed.
class WrongPassphrase : public StoreError {
 public:
  WrongPassphrase() : StoreError("the store passphrase is wrong") {}
};

}  // namespace matrix::store
