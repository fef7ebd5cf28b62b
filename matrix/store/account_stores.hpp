#pragma once
// The stores of one account, one database file per concern, all in the account's store
// directory and all opened with the same passphrase.
#include <filesystem>
#include <memory>
#include <string_view>

#include "matrix/store/crypto_store.hpp"
#include "matrix/store/event_cache_store.hpp"
#include "matrix/store/media_store.hpp"
#include "matrix/store/send_queue_store.hpp"
#include "matrix/store/state_store.hpp"

namespace matrix::store {

struct AccountStores {
  std::shared_ptr<StateStore> state;
  std::shared_ptr<CryptoStore> crypto;
  std::shared_ptr<EventCacheStore> event_cache;
  std::shared_ptr<MediaStore> media;
  std::shared_ptr<SendQueueStore> send_queue;

  // Opens (creating when missing) every store in `dir`, which must exist. Blocking: SQLite and
  // key derivation; run it on the blocking pool. Throws WrongPassphrase or StoreError.
  static AccountStores open(const std::filesystem::path& dir, std::string_view passphrase);

  // Frees every store's cached pages that nothing uses now; a store busy on another thread is
  // left as it is. Returns how many stores were released.
  int release_memory() const;

  // Copies every store's long write-ahead log into its file, for a moment when the stores are
  // idle; a store busy on another thread is left as it is. Returns how many were copied.
  int checkpoint_if_due() const;

 private:
  // Calls f on each open store; counts those where it returned true.
  template <typename F>
  int count_each(F&& f) const;
};

}  // namespace matrix::store
