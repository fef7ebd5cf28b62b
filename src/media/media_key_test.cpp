/*
 * Pins down how keys are derived and what the registry keeps. Known hash values fix the key
 * format, local registries show how repeated and colliding sources behave, and the process-wide
 * registry is used where the free functions are tested.
 */
#include "src/media/media_key.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using matrix::media::EncryptedFile;
using matrix::media::MediaSource;

TEST(MediaKey, IsTheFnv1aHashInSixteenLowercaseHexDigits) {
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {"", "cbf29ce484222325"},  // the offset basis itself
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {"mxc://example.org/m2000", "0975ee18e6936a95"},  // below 2^60: the leading zero stays
  };
  for (const auto& c : cases) EXPECT_EQ(media_key_for_text(c.text), c.key) << c.text;
}

TEST(MediaKey, EncryptedSourceIsHashedWithPrefixAndOnlyItsUrl) {
  EncryptedFile file;
  file.url = "mxc://example.org/abc";
  // Set so that the comparison below would fail if key material ever entered the text.
  file.key.k = "secret";
  EXPECT_EQ(media_source_text(MediaSource{file}), "enc:mxc://example.org/abc");
  EXPECT_EQ(media_source_text(MediaSource{std::string("mxc://example.org/abc")}), "mxc://example.org/abc");
}

TEST(MediaRegistry, SameSourceRegistersOnceAndFirstRecordWins) {
  MediaRegistry registry;
  const MediaSource plain = std::string("mxc://example.org/abc");
  EncryptedFile first;
  first.url = "mxc://example.org/abc";
  first.key.k = "first-key";
  // Same URL but other key material: both reduce to one "enc:" text and so compete for a single
  // entry.
  EncryptedFile second = first;
  second.key.k = "second-key";

  auto k1 = registry.add(plain);
  auto k2 = registry.add(plain);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(registry.size(), 1u);

  auto e1 = registry.add(first);
  auto e2 = registry.add(second);
  EXPECT_NE(e1, k1);  // "enc:" makes it a different key
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(registry.size(), 2u);
  // Looks up the key returned for the second record; getting the first record's material back
  // proves that add() did not overwrite it.
  auto found = registry.find(e1);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<EncryptedFile>(*found).key.k, "first-key");

  EXPECT_EQ(std::get<std::string>(*registry.find(k1)), "mxc://example.org/abc");
  EXPECT_FALSE(registry.find("0000000000000000"));
}

TEST(MediaRegistry, EmptyUrlGetsTheOffsetBasisKey) {
  EXPECT_EQ(register_media_source(std::string()), "cbf29ce484222325");
  EXPECT_TRUE(media_registry().find("cbf29ce484222325"));
}

TEST(AvatarMediaKey, OnlyValidContentUrisAreRegistered) {
  // The process-wide registry may already hold entries from other tests, so the count is compared
  // with its earlier value instead of a fixed number.
  auto before = media_registry().size();
  for (std::optional<std::string> bad :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"https://x.org/a"},
        std::optional<std::string>{"mxc://example.org/"}, std::optional<std::string>{"mxc://exa mple.org/a"},
        std::optional<std::string>{"mxc://example.org/a/b"}}) {
    EXPECT_FALSE(avatar_media_key(bad)) << bad.value_or("<absent>");
  }
  EXPECT_EQ(media_registry().size(), before);

  // The accepted case also checks that the key is the plain hash of the URL, with no prefix, and
  // that it can be looked up again.
  auto key = avatar_media_key(std::string("mxc://example.org/avatar_1-x"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, media_key_for_text("mxc://example.org/avatar_1-x"));
  EXPECT_EQ(std::get<std::string>(*media_registry().find(*key)), "mxc://example.org/avatar_1-x");
}

}  // namespace
}  // namespace velto
