#pragma once
// Account stores: every sign-in gets a directory of its own under "accounts", named by a random
// token and encrypted with a second one, and the Matrix client is built on it.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace matrix {
class Client;
}

namespace velto {

struct Engine;

// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string random_token();

// data_dir/accounts/<store name>.
std::filesystem::path account_store_dir(const Engine& engine, std::string_view store_name);

// Makes the store directory (owner-only), builds the client for `server` (a homeserver URL or a
// server name to discover) and opens the account's encrypted stores on it. The client is not signed
// in. Errors pass through unchanged; the directory stays on disk.
boost::asio::awaitable<std::shared_ptr<matrix::Client>> build_client(const Engine& engine, std::string server,
                                                                    std::string store_name, std::string passphrase);

// Removes an account's store directory, but only a direct child of "accounts" whose name is a
// store name: a damaged record can never make sign-out delete anything else.
void remove_account_store(const Engine& engine, std::string_view store_name);

}  // namespace velto
