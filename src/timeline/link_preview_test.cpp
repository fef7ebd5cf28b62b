/*
 * Checks how a server's answer becomes a preview record, without any network: first the choice of
 * fields and the handling of odd answers, then the registration of an image. The second test looks
 * into the same media registry that link_preview_json writes to.
 */
#include "src/timeline/link_preview.hpp"

#include <gtest/gtest.h>

#include "src/media/media_key.hpp"

namespace velto {
namespace {

using nlohmann::json;

TEST(LinkPreview, PicksTheFourFieldsAndKeepsTheUrlAsGiven) {
  const std::string url = "https://example.org/a?b=1";
  // The answer's own "og:url" must not replace the requested address. Wrongly typed values, an
  // array and null all end as null fields, and an https image is dropped.
  struct Case {
    json answer;
    const char* want;
  } cases[] = {
      {json{{"og:title", "Title"}, {"og:url", "https://elsewhere.example/"}},
       R"({"url":"https://example.org/a?b=1","title":"Title","description":null,"site":null,"image":null})"},
      {json{{"og:title", 5}, {"og:description", " d "}, {"og:site_name", json::object()}},
       R"({"url":"https://example.org/a?b=1","title":null,"description":" d ","site":null,"image":null})"},
      {json{{"og:image", "https://example.org/i.png"}, {"og:site_name", "Site"}},
       R"({"url":"https://example.org/a?b=1","title":null,"description":null,"site":"Site","image":null})"},
      {json::object(), R"({"url":"https://example.org/a?b=1","title":null,"description":null,"site":null,"image":null})"},
      {json::array({1}), R"({"url":"https://example.org/a?b=1","title":null,"description":null,"site":null,"image":null})"},
      {json(nullptr), R"({"url":"https://example.org/a?b=1","title":null,"description":null,"site":null,"image":null})"},
  };
  // Comparing the dumped text also pins the order of the keys.
  for (const auto& c : cases) EXPECT_EQ(link_preview_json(url, c.answer).dump(), c.want) << c.answer;
}

TEST(LinkPreview, AContentUriImageIsRegisteredUnderItsKey) {
  const std::string mxc = "mxc://example.org/previewImage1";
  auto first = link_preview_json("u", json{{"og:image", mxc}});
  ASSERT_TRUE(first["image"].is_string());
  auto key = first["image"].get<std::string>();
  // The key follows from the URI's text alone, so another link with the same image gets the same
  // key below.
  EXPECT_EQ(key, media_key_for_text(mxc));
  auto found = media_registry().find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<std::string>(*found), mxc);
  EXPECT_EQ(link_preview_json("v", json{{"og:image", mxc}})["image"], key);
  // The space in the server name makes the URI invalid, so no key is given.
  EXPECT_TRUE(link_preview_json("u", json{{"og:image", "mxc://bad server/x"}})["image"].is_null());
}

}  // namespace
}  // namespace velto
