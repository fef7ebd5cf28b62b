/*
 * Tests attachment encryption, its JSON record and the reading of cached media. A published
 * AES-256-CTR vector serves as the fixed reference: vector_file wraps its key, IV and ciphertext
 * hash in a record, and the tests decrypt it whole, from block offsets and through MediaContent.
 * Other cases spoil one part of a good record or file and expect an Error. The CacheFile fixture
 * gives its tests a temporary directory for files on disk.
 */
#include "matrix/media/attachment.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "matrix/core/error.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/media/client.hpp"

namespace matrix::media {
namespace {

// Takes two digits at a time; a trailing odd digit would be ignored.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt).
const Bytes kKey = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
// The vector is 64 bytes long, which is four AES blocks; the offsets and chunk counts below rely
// on that.
const Bytes kPlain = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = from_hex(
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");

// Sets neither the version nor the algorithm, so the tests also depend on a default EncryptedFile
// being acceptable to AttachmentKeys::from.
EncryptedFile vector_file() {
  EncryptedFile file;
  file.url = "mxc://example.org/vector";
  file.key.k = crypto::base64url_encode(kKey);
  file.iv = crypto::base64_encode(kIv);
  file.hashes["sha256"] = crypto::base64_encode(crypto::sha256(kCipher));
  return file;
}

TEST(Attachment, PublishedCtrVectorDecrypts) {
  EXPECT_EQ(decrypt_attachment(kCipher, vector_file()), kPlain);
}

TEST(Attachment, DecryptionAtBlockOffsetsMatchesTheWhole) {
  // The vector's counter block ends in 0xff, so the second block carries into the byte before.
  auto keys = AttachmentKeys::from(vector_file());
  // Each round decrypts from one block boundary to the end, leaving 48, 32 and 16 bytes to compare
  // with the tail of the plaintext.
  for (std::size_t offset : {16u, 32u, 48u}) {
    Bytes part(kCipher.begin() + static_cast<std::ptrdiff_t>(offset), kCipher.end());
    aes_ctr_at(keys, offset, part);
    EXPECT_EQ(part, Bytes(kPlain.begin() + static_cast<std::ptrdiff_t>(offset), kPlain.end())) << offset;
  }
  // Offset 8 lies inside a block and has to be refused, even though the buffer is a full block
  // long.
  Bytes one(16);
  EXPECT_THROW(aes_ctr_at(keys, 8, one), Error);
}

TEST(Attachment, TamperedHashOrCiphertextIsRefused) {
  auto file = vector_file();
  // A well-formed digest of the wrong data: hashing the plaintext instead of the ciphertext must
  // not pass.
  file.hashes["sha256"] = crypto::base64_encode(crypto::sha256(kPlain));
  EXPECT_THROW(decrypt_attachment(kCipher, file), Error);
  Bytes damaged = kCipher;
  damaged[5] ^= 1;
  EXPECT_THROW(decrypt_attachment(damaged, vector_file()), Error);
}

TEST(Attachment, RecordsThatDescribeNoUsableAttachmentAreRefused) {
  auto base = vector_file();
  std::vector<std::pair<std::string, EncryptedFile>> cases;
  // Changes a fresh copy of the valid record, so that every case has a single defect and a failure
  // can be traced to it by name.
  auto add = [&](std::string name, auto change) {
    auto f = base;
    change(f);
    cases.emplace_back(std::move(name), std::move(f));
  };
  add("version 1", [](EncryptedFile& f) { f.v = "v1"; });
  add("no sha256", [](EncryptedFile& f) { f.hashes.clear(); });
  add("other algorithm", [](EncryptedFile& f) { f.key.alg = "A128CTR"; });
  // Valid base64 that decodes to 16 bytes instead of 32, so it is the length check that refuses it
  // and not the decoder.
  add("short key", [](EncryptedFile& f) { f.key.k = crypto::base64url_encode(Bytes(16)); });
  add("short iv", [](EncryptedFile& f) { f.iv = crypto::base64_encode(Bytes(8)); });
  add("key not base64", [](EncryptedFile& f) { f.key.k = "!!!"; });
  for (const auto& [name, f] : cases) EXPECT_THROW(AttachmentKeys::from(f), Error) << name;
}

TEST(Attachment, EncryptThenDecryptAndJsonRoundTrip) {
  // 1000 bytes are 62 full blocks and 8 bytes more, so the round trip also covers a partial last
  // block.
  Bytes plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  auto encrypted = encrypt_attachment(plain, crypto::system_random());
  EXPECT_NE(encrypted.ciphertext, plain);
  auto iv = crypto::base64_decode(encrypted.file.iv);
  ASSERT_EQ(iv.size(), 16u);
  // The second half of the IV has to start at zero, which leaves the low 64 bits free for counting
  // blocks.
  EXPECT_EQ(Bytes(iv.begin() + 8, iv.end()), Bytes(8, 0));
  encrypted.file.url = "mxc://example.org/x";

  auto json = encrypted_file_to_json(encrypted.file);
  EXPECT_EQ(json["key"]["alg"], "A256CTR");
  EXPECT_EQ(json["v"], "v2");
  auto parsed = encrypted_file_from_json(json);
  EXPECT_EQ(parsed, encrypted.file);
  EXPECT_EQ(decrypt_attachment(encrypted.ciphertext, parsed), plain);

  // Removing one required member must make parsing fail, and so must a value that is not an
  // object.
  json.erase("hashes");
  EXPECT_THROW(encrypted_file_from_json(json), Error);
  EXPECT_THROW(encrypted_file_from_json(nlohmann::json::array()), Error);
}

class CacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the test's own name, so tests of this fixture do not share files
    // within a run.
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-media-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const Bytes& data) {
    auto path = dir_ / "entry";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(CacheFile, EncryptedFileIsDecryptedChunkByChunk) {
  auto content = MediaContent::from_cache_file(write(kCipher), kCipher.size(), vector_file());
  Bytes got;
  int chunks = 0;
  content.read_chunks(
      [&](ByteView chunk) {
        ++chunks;
        got.insert(got.end(), chunk.begin(), chunk.end());
      },
      16);
  EXPECT_EQ(got, kPlain);
  // 64 bytes read 16 at a time make four chunks.
  EXPECT_EQ(chunks, 4);
  // Three bytes is less than a block, so this covers a read that stops inside one, after the
  // content has already been read once.
  EXPECT_EQ(content.head(3), Bytes(kPlain.begin(), kPlain.begin() + 3));
  EXPECT_EQ(content.read_all(), kPlain);
}

TEST_F(CacheFile, DamagedFileYieldsNoByteAtAll) {
  Bytes damaged = kCipher;
  // The first 48 bytes still match the vector, so a reader that decrypted while hashing would hand
  // out three good chunks before noticing. Expecting zero bytes pins down that the whole file is
  // verified first.
  damaged.back() ^= 0x80;  // only the last chunk differs
  auto content = MediaContent::from_cache_file(write(damaged), damaged.size(), vector_file());
  std::size_t delivered = 0;
  EXPECT_THROW(content.read_chunks([&](ByteView chunk) { delivered += chunk.size(); }, 16), Error);
  EXPECT_EQ(delivered, 0u);
}

TEST_F(CacheFile, PlainFileAndMemoryContent) {
  Bytes data(40, 0x42);
  auto content = MediaContent::from_cache_file(write(data), data.size(), std::nullopt);
  EXPECT_EQ(content.read_all(), data);
  // Asking for 100 bytes of a 40-byte file returns the 40 there are, without an error.
  EXPECT_EQ(content.head(100), data);
  auto memory = MediaContent::from_bytes(data);
  EXPECT_TRUE(memory.in_memory());
  std::vector<std::size_t> sizes;
  memory.read_chunks([&](ByteView chunk) { sizes.push_back(chunk.size()); }, 16);
  // 40 bytes split into two full chunks and a final one of 8.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 8}));
}

}  // namespace
}  // namespace matrix::media
