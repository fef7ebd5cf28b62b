/*
 * Tests the size limit rules and the staging of uploads on real files, without a server. The
 * fixture gives a test its own folder, where write_source makes input and read fetches what was
 * staged. Encryption is checked by decrypting the staged file and comparing it with the source.
 * Failures are checked through text_with_cause, which joins an error and its nested cause.
 */
#include "matrix/media/upload.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <unistd.h>

#include "matrix/core/error.hpp"

namespace matrix::media {
namespace {

// The error's text followed by its cause's, as the page is shown them.
std::string text_with_cause(std::exception_ptr error) {
  // An exception_ptr cannot be inspected directly, so it is thrown again to reach its text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string text = e.what();
    // rethrow_if_nested does nothing for an error without a cause, and the text then stays as it
    // is.
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      text += std::string(": ") + cause.what();
    }
    return text;
  }
}

TEST(UploadSizeLimit, ReadsTheServersLimit) {
  struct Case {
    const char* config;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {R"({"m.upload.size": 52428800})", 52428800},
      {R"({"m.upload.size": 0})", 0},
      {R"({})", std::nullopt},
      {R"({"m.upload.size": "50M"})", std::nullopt},
      {R"({"m.upload.size": -1})", std::nullopt},
      {R"({"m.upload.size": 1.5})", std::nullopt},
      {R"([])", std::nullopt},
  };
  // Covers a limit of zero, which must not be confused with no limit, and a config that is not an
  // object.
  for (const auto& c : cases) EXPECT_EQ(upload_size_limit(nlohmann::json::parse(c.config)), c.limit) << c.config;
}

TEST(UploadSizeLimit, RefusesOnlyWhatIsAboveIt) {
  // The three sizes sit around the border: no limit at all, exactly the limit, and one byte above
  // it.
  EXPECT_NO_THROW(check_upload_size("a.bin", 100, std::nullopt));
  EXPECT_NO_THROW(check_upload_size("a.bin", 100, 100));
  try {
    check_upload_size("a.bin", 101, 100);
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::invalid);
    EXPECT_STREQ(e.what(), "a.bin is too large to send: it has 101 bytes and the server accepts at most 100");
  }
}

class StageUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir = std::filesystem::temp_directory_path() /
          ("velto-stage-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run under the same name may have left.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Bytes write_source(std::size_t size) {
    Bytes content(size);
    // The first term repeats after 256 bytes; i / 977 shifts the pattern as it goes on. Bytes one
    // chunk apart therefore differ, and a repeated or swapped chunk would show in the comparison.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xff);
    std::ofstream out(dir / "source.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return content;
  }
  static Bytes read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // This iterator reads raw characters, so bytes that happen to be white space are not skipped.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir;
};

TEST_F(StageUploadTest, EncryptedStagingOfAFileSpanningSeveralChunksDecryptsToTheFile) {
  // More than two chunks and not a multiple of the block size, so the counter must carry on
  // correctly across chunk borders and the last partial block.
  auto content = write_source((2 << 20) + 12345);
  // The source has 2,109,497 bytes: two full chunks and 12,345 bytes, which end in a partial block
  // of 9.
  UploadSource source{dir / "source.bin", nullptr};
  EXPECT_EQ(upload_source_size(source), content.size());
  auto staged = stage_upload(source, "source.bin", "image/png", true, dir / "uploads", crypto::system_random());
  EXPECT_EQ(staged.size, content.size());
  EXPECT_EQ(staged.content_type, "application/octet-stream");
  ASSERT_TRUE(staged.encrypted);
  auto ciphertext = read(staged.file);
  ASSERT_EQ(ciphertext.size(), content.size());
  // The size check alone would also pass if the bytes had been copied without encryption.
  EXPECT_NE(ciphertext, content);
  EXPECT_EQ(decrypt_attachment(ciphertext, *staged.encrypted), content);  // checks the SHA-256 too
  EXPECT_EQ(std::filesystem::status(staged.file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The record must survive JSON with its key, IV and hash, or a later retry could not describe
  // the same ciphertext.
  auto round = StagedUpload::from_json(staged.to_json());
  EXPECT_EQ(round.file, staged.file);
  EXPECT_EQ(round.encrypted, staged.encrypted);
  discard_staged_upload(staged);
  EXPECT_FALSE(std::filesystem::exists(staged.file));
}

TEST_F(StageUploadTest, PlainStagingCopiesBytesAsTheyAre) {
  auto bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5});
  auto staged = stage_upload({std::nullopt, bytes}, "file", "application/octet-stream", false, dir, crypto::system_random());
  EXPECT_FALSE(staged.encrypted);
  EXPECT_EQ(read(staged.file), *bytes);
  // No chunk is written for empty input, yet staging must still succeed, with size 0 and the given
  // type kept.
  auto empty = stage_upload({std::nullopt, std::make_shared<const Bytes>()}, "file", "text/plain", false, dir,
                            crypto::system_random());
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.content_type, "text/plain");
}

TEST_F(StageUploadTest, AnUnreadableSourceNamesThePathAndTheSystemsReason) {
  // The folder itself is the second case: it exists but cannot be sent as a file.
  for (auto path : {dir / "missing.bin", dir}) {
    UploadSource source{path, nullptr};
    try {
      (void)upload_source_size(source);
      ADD_FAILURE() << "no error for " << path;
    } catch (...) {
      auto text = text_with_cause(std::current_exception());
      // Compares just the start, because the system's reason differs between the two paths.
      EXPECT_EQ(text.rfind("couldn't read " + path.string() + ": ", 0), 0u) << text;
    }
  }
  try {
    (void)stage_upload({dir / "missing.bin", nullptr}, "m", "x/y", true, dir / "uploads", crypto::system_random());
    ADD_FAILURE() << "staged a missing file";
  } catch (...) {
    EXPECT_EQ(text_with_cause(std::current_exception()),
              "couldn't read " + (dir / "missing.bin").string() + ": No such file or directory");
  }
  // is_empty throws for a missing folder, so this also shows that the folder was created before
  // the source failed to open.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "uploads"));
}

}  // namespace
}  // namespace matrix::media
