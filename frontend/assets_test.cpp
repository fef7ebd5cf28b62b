/*
 * Checks the table that was really built into the executable, not a sample: its set of files,
 * their content types, exact lookup, decompression and the embedded shell configuration. Several
 * tests tie entries to one another, such as the page to its script and style sheet, or the stored
 * hash to the script's bytes. Adding a front-end file or changing the configuration can therefore
 * require an edit here.
 */
#include "frontend/assets.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

std::string sha256_hash_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  // The 32 digest bytes become 44 base64 characters and a terminating NUL, which fits the 64-byte
  // buffer and ends the string here.
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The one module script: the only .js entry of the table.
const assets::Asset* module_script() {
  const assets::Asset* found = nullptr;
  for (const auto& a : assets::all()) {
    if (a.path.ends_with(".js")) {
      // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
      // value. With no script the result is null, which callers must test first.
      EXPECT_EQ(found, nullptr) << "more than one script: " << a.path;
      found = &a;
    }
  }
  return found;
}

}  // namespace

TEST(Assets, EveryEntryDecompressesToItsOriginalSize) {
  ASSERT_FALSE(assets::all().empty());
  for (const auto& a : assets::all()) {
    SCOPED_TRACE(std::string(a.path));
    // Already compressed files such as woff2 fonts can grow a little inside a frame. A 100-byte
    // file may take up to 163 bytes.
    EXPECT_LT(a.size, a.original_size + 64);
    EXPECT_EQ(assets::decompress(a).size(), a.original_size);
  }
}

TEST(Assets, TableHoldsThePageItsScriptStyleFontsLogoAndEmojiData) {
  // File names under /assets vary, so they are reduced to a kind; a multiset keeps the count, as
  // five fonts are expected. An unknown path goes in unchanged and shows up by name in the
  // failure.
  std::multiset<std::string> kinds;
  for (const auto& a : assets::all()) {
    std::string p(a.path);
    if (p.starts_with("/assets/geist-") && p.ends_with(".woff2")) {
      EXPECT_EQ(a.content_type, "application/font-woff");
      kinds.insert("font");
    } else if (p.starts_with("/assets/index-") && p.ends_with(".js")) {
      EXPECT_EQ(a.content_type, "text/javascript");
      kinds.insert("script");
    } else if (p.starts_with("/assets/index-") && p.ends_with(".css")) {
      EXPECT_EQ(a.content_type, "text/css");
      kinds.insert("style");
    } else {
      kinds.insert(p);
    }
  }
  const std::multiset<std::string> expected = {
      "/index.html", "script", "style", "font", "font", "font", "font", "font",
      "/velto.png",  "/emojibase/en/data.json", "/emojibase/en/messages.json"};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(assets::find("/index.html")->content_type, "text/html");
  EXPECT_EQ(assets::find("/velto.png")->content_type, "image/png");
  EXPECT_EQ(assets::find("/emojibase/en/data.json")->content_type, "application/json");
}

TEST(Assets, FindIsExact) {
  EXPECT_NE(assets::find("/index.html"), nullptr);
  for (std::string_view miss : {"", "/", "index.html", "/index.htm", "/index.html/", "/nope"})
    EXPECT_EQ(assets::find(miss), nullptr) << miss;
  // Comparing addresses shows that find returns the table's own entry. It also catches a repeated
  // path, because the search would return the first of the two for both.
  for (const auto& a : assets::all()) EXPECT_EQ(assets::find(a.path), &a);
}

TEST(Assets, PageLoadsTheHashedScriptAndStyleSheet) {
  const std::string page = assets::decompress(*assets::find("/index.html"));
  const auto* script = module_script();
  ASSERT_NE(script, nullptr);
  EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"" + std::string(script->path) + "\""),
            std::string::npos)
      << page;
  for (const auto& a : assets::all()) {
    if (a.path.ends_with(".css")) {
      EXPECT_NE(page.find("href=\"" + std::string(a.path) + "\""), std::string::npos) << page;
    }
  }
  // The policy refuses inline scripts, so the page must have none.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(Assets, GlobalScriptHashIsTheHashOfTheModuleScript) {
  const auto* script = module_script();
  ASSERT_NE(script, nullptr);
  // The hash is taken over the decompressed script, not over the stored frame.
  EXPECT_EQ(assets::global_script_hash(), sha256_hash_source(assets::decompress(*script)));
}

TEST(Assets, DamagedFrameIsReported) {
  const auto& real = *assets::find("/index.html");
  std::string broken(reinterpret_cast<const char*>(real.data), real.size);
  // XOR with a nonzero value always changes the byte. The damage is done to a copy, which must
  // outlive the decompress call because the entry only points at it.
  broken[broken.size() / 2] ^= 0x5a;
  broken[broken.size() - 1] ^= 0x5a;
  assets::Asset damaged = real;
  damaged.data = reinterpret_cast<const unsigned char*>(broken.data());
  EXPECT_THROW(assets::decompress(damaged), std::runtime_error);
}

TEST(Assets, ShellConfigurationIsEmbedded) {
  const auto config = nlohmann::json::parse(assets::shell_config_json());
  EXPECT_EQ(config["package"]["identifier"], "org.velto.Velto");
  EXPECT_EQ(config["package"]["version"], "0.5.5");
  EXPECT_EQ(config["mainWindow"]["label"], "main");
  EXPECT_EQ(config["capability"]["allow"].size(), 116u);
  const std::string csp = config["security"]["csp"];
  // The semicolon right after 'self' makes it the directive's only source, so adding another one
  // fails here.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' media:"), std::string::npos);
  // Our shell serves media only from media://localhost and carries commands through its own
  // message handler: no plain-http loopback origin is admitted.
  EXPECT_EQ(csp.find("localhost"), std::string::npos);
  EXPECT_EQ(csp.find("ipc:"), std::string::npos);
}
