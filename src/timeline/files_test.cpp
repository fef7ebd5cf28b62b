/*
 * Checks what happens to a file before it is sent: the page's JSON becomes FileSpec values, then a
 * spec becomes a plan with name, type and size. The parsing tests work on JSON alone, while the
 * planning tests use a real directory that the fixture makes before each test and removes
 * afterwards. Error texts are compared whole, so a change of wording fails here too.
 */
#include "src/timeline/files.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/lib/results.hpp"

namespace velto {
namespace {

using nlohmann::json;

// Turns the outcome into text: an accepted value gives "accepted", so a refusal that goes missing
// shows up as a plain mismatch. An exception of another type is not caught and fails the test.
std::string arg_error(const json& files) {
  try {
    read_file_specs("send_files", "files", json{{"files", files}});
  } catch (const ArgError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(FileSpecs, ReadsEveryFieldAndRefusesWhatDoesNotFit) {
  // The width is the largest 32-bit value, 4294967295; one more is refused further down. The whole
  // number 1 in the waveform must still read as the float 1.0.
  auto specs = read_file_specs("send_files", "files", json{{"files", json::parse(R"([
    {"path": "/tmp/a.png", "bytes": [0, 255], "name": "n", "mime": "image/png", "width": 4294967295,
     "height": 1, "durationMs": 1500, "waveform": [0.5, 1, 0.1], "voice": true, "other": "ignored"},
    {"bytes": []}
  ])")}});
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].path, "/tmp/a.png");
  EXPECT_EQ(specs[0].bytes, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(specs[0].width, 4294967295u);
  EXPECT_EQ(specs[0].duration_ms, 1500u);
  EXPECT_EQ(specs[0].waveform, (std::vector<float>{0.5f, 1.0f, 0.1f}));
  EXPECT_TRUE(specs[0].voice);
  // An empty array is a present but empty value, not an absent one, so a file of zero bytes can be
  // told from a spec without bytes.
  EXPECT_EQ(specs[1].bytes, std::vector<std::uint8_t>{});
  EXPECT_FALSE(specs[1].voice);
  EXPECT_TRUE(specs[1].waveform.empty());

  const std::string prefix = "invalid args `files` for command `send_files`: ";
  EXPECT_EQ(arg_error(json::parse(R"([{"width": 4294967296}])")),
            prefix + "invalid type: integer `4294967296`, expected u32 for field `width`");
  EXPECT_EQ(arg_error(json::parse(R"([{"durationMs": -1}])")),
            prefix + "invalid type: integer `-1`, expected u64 for field `durationMs`");
  EXPECT_EQ(arg_error(json::parse(R"([{"bytes": [256]}])")), prefix + "invalid type: integer `256`, expected u8 for field `bytes`");
  EXPECT_EQ(arg_error(json::parse(R"([{"waveform": ["x"]}])")),
            prefix + "invalid type: string \"x\", expected f32 for field `waveform`");
  // Null is refused for the waveform and the voice flag, which are not optional in FileSpec:
  // leaving the key out is what gives the default.
  EXPECT_EQ(arg_error(json::parse(R"([{"waveform": null}])")),
            prefix + "invalid type: null, expected a sequence for field `waveform`");
  EXPECT_EQ(arg_error(json::parse(R"([{"voice": null}])")), prefix + "invalid type: null, expected a boolean for field `voice`");
  EXPECT_EQ(arg_error(json::parse(R"([{"height": 1.5}])")),
            prefix + "invalid type: floating point `1.5`, expected u32 for field `height`");
  // When the argument itself is not an array there is no field to blame, so the text ends without
  // the "for field" part.
  EXPECT_EQ(arg_error(json("x")), prefix + "invalid type: string \"x\", expected a sequence");
}

class PlanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("velto-plan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so all five bytes are on disk
    // before a test asks for the size.
    std::ofstream(dir / "Photo.JPG") << "12345";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(PlanFile, NameTypeAndSizeWithoutReading) {
  auto photo = (dir / "Photo.JPG").string();
  // In the second case the spec has a path and one byte: the size 5 shows that the path wins,
  // while the given name still replaces "Photo.JPG". The name "png" has no dot and counts as its
  // own extension. A given type of "png" does not parse, so "clip.mp4" decides. A given empty name
  // stays empty instead of becoming "file".
  struct Case {
    FileSpec spec;
    const char* name;
    const char* mime;
    std::uint64_t size;
  } cases[] = {
      {{.path = photo, .width = 640, .height = 480}, "Photo.JPG", "image/jpeg", 5},
      {{.path = photo, .bytes = std::vector<std::uint8_t>{1}, .name = "archive.tar.GZ"},
       "archive.tar.GZ",
       "application/octet-stream",
       5},
      {{.bytes = std::vector<std::uint8_t>{1, 2}, .name = "png"}, "png", "image/png", 2},
      {{.bytes = std::vector<std::uint8_t>{}, .name = "file."}, "file.", "application/octet-stream", 0},
      {{.bytes = std::vector<std::uint8_t>{1, 2, 3}}, "file", "application/octet-stream", 3},
      {{.bytes = std::vector<std::uint8_t>{1}, .name = "clip.mp4", .mime = "image/png"}, "clip.mp4", "image/png", 1},
      {{.bytes = std::vector<std::uint8_t>{1}, .name = "clip.mp4", .mime = "png"}, "clip.mp4", "video/mp4", 1},
      {{.bytes = std::vector<std::uint8_t>{1}, .name = "", .mime = std::nullopt}, "", "application/octet-stream", 1},
  };
  for (const auto& c : cases) {
    auto plan = plan_file(c.spec);
    EXPECT_EQ(plan.name, c.name);
    EXPECT_EQ(plan.mime.essence(), c.mime) << c.name;
    EXPECT_EQ(plan.size, c.size) << c.name;
  }
  // A Windows-style path names its file after the last separator of either kind.
  FileSpec windows{.path = (dir / "x\\y\\Photo.JPG").string()};
  // Backslashes are ordinary characters in a file name here, so this makes a single file directly
  // in the directory and needs no subdirectories.
  std::ofstream(dir / "x\\y\\Photo.JPG") << "1";
  EXPECT_EQ(plan_file(windows).name, "Photo.JPG");
}

TEST_F(PlanFile, ErrorsNameThePath) {
  // Only the text is compared, so the test does not fix which exception type carries it.
  auto expect_error = [](const FileSpec& spec, const std::string& want) {
    try {
      (void)plan_file(spec);
      ADD_FAILURE() << "accepted";
    } catch (...) {
      EXPECT_EQ(util_error_text(std::current_exception()), want);
    }
  };
  expect_error(FileSpec{}, "nothing to send");
  auto missing = (dir / "missing.png").string();
  // The path wins over bytes, even when it cannot be read.
  expect_error(FileSpec{.path = missing, .bytes = std::vector<std::uint8_t>{1}},
               "couldn't read " + missing + ": No such file or directory");
  // A path that exists is not enough: a directory is refused while planning, before anything is
  // sent.
  expect_error(FileSpec{.path = dir.string()}, "couldn't read " + dir.string() + ": Is a directory");
}

}  // namespace
}  // namespace velto
