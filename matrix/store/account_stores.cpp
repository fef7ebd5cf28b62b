#include "matrix/store/account_stores.hpp"

#include <fmt/format.h>

namespace matrix::store {

AccountStores AccountStores::open(const std::filesystem::path& dir, std::string_view passphrase) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    throw StoreError(fmt::format("the store directory {} does not exist", dir.filename().string()));
  AccountStores s;
  // The state store is opened first: a wrong passphrase is then refused before any other file
  // of the account is created.
  s.state = std::make_shared<StateStore>(dir / StateStore::file_name, passphrase);
  s.crypto = std::make_shared<CryptoStore>(dir / CryptoStore::file_name, passphrase);
  s.event_cache = std::make_shared<EventCacheStore>(dir / EventCacheStore::file_name, passphrase);
  s.media = std::make_shared<MediaStore>(dir / MediaStore::file_name, passphrase);
  s.send_queue = std::make_shared<SendQueueStore>(dir / SendQueueStore::file_name, passphrase);
  return s;
}

}  // namespace matrix::store
