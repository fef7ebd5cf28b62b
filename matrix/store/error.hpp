#pragma once
#include <stdexcept>
#include <string>

namespace matrix::store {

// Any failure of a local store: SQLite, decryption, a refused passphrase, a schema we cannot read.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The passphrase does not open this store. Nothing in the store was changed.
class WrongPassphrase : public StoreError {
 public:
  WrongPassphrase() : StoreError("the store passphrase is wrong") {}
};

}  // namespace matrix::store
