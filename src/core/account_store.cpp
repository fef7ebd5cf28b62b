#include "src/core/account_store.hpp"

#include <system_error>

#include "matrix/client.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/media/client.hpp"
#include "matrix/crypto/random.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/core/stored_session.hpp"

namespace velto {

std::string random_token() {
  matrix::Bytes bytes(32);
  matrix::crypto::system_random().fill(bytes);
  return matrix::crypto::base64url_encode(bytes);
}

std::filesystem::path account_store_dir(const Engine& engine, std::string_view store_name) {
  return engine.data_dir / "accounts" / std::string(store_name);
}

boost::asio::awaitable<std::shared_ptr<matrix::Client>> build_client(const Engine& engine, std::string server,
                                                                    std::string store_name, std::string passphrase) {
  if (!is_store_name(store_name)) throw std::invalid_argument("invalid store name");
  const auto dir = account_store_dir(engine, store_name);
  co_await runtime::blocking([&] {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  });
  // A full URL (what restore passes) needs no probing, so a stored session also comes back while
  // the server is out of reach; a server name is resolved through discovery.
  std::shared_ptr<matrix::Client> client;
  if (server.find("://") != std::string::npos)
    client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(server));
  else
    client = co_await matrix::Client::build(runtime::worker(), server);
  auto stores = co_await runtime::blocking([&] { return matrix::store::AccountStores::open(dir, passphrase); });
  client->set_extension(std::make_shared<matrix::store::AccountStores>(std::move(stores)));
  // Downloaded media is cached inside the account's store, so sign-out removes it with the rest.
  client->set_extension(std::make_shared<matrix::media::MediaClient>(*client, dir / "media"));
  co_return client;
}

void remove_account_store(const Engine& engine, std::string_view store_name) {
  if (!is_store_name(store_name)) return;
  std::error_code ignored;
  std::filesystem::remove_all(account_store_dir(engine, store_name), ignored);
}

}  // namespace velto
