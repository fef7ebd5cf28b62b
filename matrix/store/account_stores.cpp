#include "matrix/store/account_stores.hpp"

#include <fmt/format.h>

#include <future>

#include "matrix/store/sqlite_page_memory.hpp"

namespace matrix::store {

AccountStores AccountStores::open(const std::filesystem::path& dir, std::string_view passphrase) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    throw StoreError(fmt::format("the store directory {} does not exist", dir.filename().string()));
  AccountStores s;
  // The state store is opened first: a wrong passphrase is then refused before any other file
  // of the account is created.
  s.state = std::make_shared<StateStore>(dir / StateStore::file_name, passphrase);
  // The other four open side by side: a store made before the fast key derivation spends most
  // of its open deriving its key.
  auto open_one = [&](auto& slot) {
    using Store = typename std::remove_reference_t<decltype(slot)>::element_type;
    return std::async(std::launch::async, [&] { slot = std::make_shared<Store>(dir / Store::file_name, passphrase); });
  };
  std::future<void> opening[] = {open_one(s.crypto), open_one(s.event_cache), open_one(s.media),
                                 open_one(s.send_queue)};
  // All are waited for before any failure is passed on, so no thread outlives the call.
  for (auto& f : opening) f.wait();
  for (auto& f : opening) f.get();
  return s;
}

int AccountStores::release_memory() const {
  int released = 0;
  auto release = [&](const auto& store) {
    if (store && store->release_memory()) ++released;
  };
  release(state);
  release(crypto);
  release(event_cache);
  release(media);
  release(send_queue);
  // The pages the caches let go of, in whichever store.
  release_free_page_memory();
  return released;
}

}  // namespace matrix::store
