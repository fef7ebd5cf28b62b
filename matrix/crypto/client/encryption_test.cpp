#include "matrix/crypto/client/encryption.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "matrix/client.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"

namespace matrix::crypto {
namespace {

class EncryptionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("velto-encryption-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A signed-in client over the stores in `dir`; no network traffic.
  std::shared_ptr<Client> client(const std::string& device) {
    auto c = Client::create(runtime::worker(), core::Url::parse("http://127.0.0.1:9"));
    c->restore_session(auth::Session{UserId::parse("@me:example.org"), DeviceId::parse(device), "token", std::nullopt});
    c->set_extension(std::make_shared<store::AccountStores>(store::AccountStores::open(dir, "passphrase")));
    return c;
  }

  std::filesystem::path dir;
};

TEST_F(EncryptionStoreTest, IdentitySurvivesARestartAndIsStoredOnlyEncrypted) {
  std::string ed25519, curve25519;
  {
    auto first = client("DEVICE");
    auto e = runtime::block_on(Encryption::for_client(first));
    ed25519 = e->identity_ed25519();
    curve25519 = e->identity_curve25519();
    EXPECT_EQ(ed25519.size(), 43u);
    // The client keeps one: asking again gives the same object.
    EXPECT_EQ(runtime::block_on(Encryption::for_client(first)), e);
  }
  // Nothing of the machine's export is readable in the store's file.
  std::ifstream file(dir / store::CryptoStore::file_name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(curve25519), std::string::npos);
  EXPECT_EQ(bytes.find("DEVICE"), std::string::npos);

  auto restarted = runtime::block_on(Encryption::for_client(client("DEVICE")));
  EXPECT_EQ(restarted->identity_ed25519(), ed25519);
  EXPECT_EQ(restarted->identity_curve25519(), curve25519);
}

TEST_F(EncryptionStoreTest, StoreOfAnotherDeviceIsRefused) {
  runtime::block_on(Encryption::for_client(client("DEVICE")));
  EXPECT_THROW(runtime::block_on(Encryption::for_client(client("OTHER"))), matrix::Error);
}

}  // namespace
}  // namespace matrix::crypto
