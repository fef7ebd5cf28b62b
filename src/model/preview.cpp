/*
 * Turns message and timeline contents into short display texts. item_preview_text picks by content
 * and hands ordinary messages to message_preview_text, which picks by message type and sends text,
 * notice and emote bodies through html_to_plain_text. That one scans the HTML one character at a
 * time, then decodes entities, then trims. No state is kept between calls.
 */
#include "src/model/preview.hpp"

#include <array>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace velto {
namespace tl = matrix::timeline;
namespace {

// One left-to-right pass into a new string; inserted text is not searched again. The from text
// must not be empty: an empty match would never move pos forward and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Takes the raw text between the angle brackets, attributes included. Only ASCII letters are
// lowered before the comparison, so DIV and /div both count.
bool is_block_tag(std::string_view tag) {
  // Closing tags count alike: drop the leading slashes, then take the first word.
  while (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
  while (auto n = text::leading_space_length(tag)) tag.remove_prefix(n);
  // The word ends only at white space: br class="x" gives br and matches, while br/ keeps its
  // slash and does not.
  std::size_t end = 0;
  while (end < tag.size() && text::leading_space_length(tag.substr(end)) == 0) ++end;
  std::string word(tag.substr(0, end));
  if (word.empty()) return false;
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 9> blocks = {"p",  "br", "li", "h1",        "h2",
                                                              "h3", "tr", "div", "blockquote"};
  for (auto b : blocks)
    if (word == b) return true;
  return false;
}

// A body equal to the file name, or one with no file name beside it, is taken as the name and not
// as a caption.
bool has_caption(const std::string& body, const std::optional<std::string>& filename) {
  return filename && *filename != body;
}

}  // namespace

std::string html_to_plain_text(std::string_view body, const std::optional<tl::FormattedBody>& formatted) {
  if (!formatted || formatted->format != kHtmlFormat) return std::string(body);
  std::string_view html = formatted->body;

  std::string out;
  std::string_view scan = html;
  auto open = html.find("<mx-reply>");
  auto close = html.find("</mx-reply>");
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    // Text before the reply block is copied past the tag scan, so an i tag in it stays in the
    // result; its entities are still decoded below.
    out.assign(html.substr(0, open));
    scan = html.substr(close + std::string_view("</mx-reply>").size());
  }

  bool in_tag = false;
  std::string tag;
  for (char c : scan) {
    if (c == '<') {
      tag.clear();
      in_tag = true;
    } else if (c == '>' && !in_tag) {
      out += '>';
    } else if (c == '>') {
      // Adjacent block tags share one space, since a trailing space in the output suppresses the
      // next; a trailing line break does not. A space added at the very start is trimmed off
      // below.
      if (is_block_tag(tag) && !(!out.empty() && out.back() == ' ')) out += ' ';
      in_tag = false;
    } else if (in_tag) {
      tag += c;
    } else {
      out += c;
    }
  }

  // Decoding waits until the scan is done, so a decoded less-than cannot open a tag. The order
  // shows in the result: &amp;lt; first becomes &lt; and the next line turns that into a less-than
  // sign.
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&nbsp;", " ");

  // Trimming comes after decoding, so that spaces made from &nbsp; at the ends go too.
  auto trimmed = text::trim(out);
  if (trimmed.empty()) return std::string(body);
  return std::string(trimmed);
}

// The last branch reads a body from each type not named before it, so a new message type without
// one fails to compile here.
std::string message_preview_text(const tl::MessageType& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, tl::AudioMessage>) {
          return m.voice ? "🎤 Voice message" : "🎵 Audio";
        } else if constexpr (std::is_same_v<T, tl::EmoteMessage>) {
          return fmt::format("* {}", html_to_plain_text(m.body, m.formatted));
        } else if constexpr (std::is_same_v<T, tl::FileMessage>) {
          return fmt::format("📎 {}", m.filename ? *m.filename : m.body);
        } else if constexpr (std::is_same_v<T, tl::GalleryMessage>) {
          if (!text::is_blank(m.body)) return fmt::format("🖼 {}", m.body);
          return fmt::format("🖼 {} items", m.items.size());
        } else if constexpr (std::is_same_v<T, tl::ImageMessage>) {
          return has_caption(m.body, m.filename) ? fmt::format("🖼 {}", m.body) : std::string("🖼 Photo");
        } else if constexpr (std::is_same_v<T, tl::LocationMessage>) {
          return "📍 Location";
        } else if constexpr (std::is_same_v<T, tl::TextMessage> || std::is_same_v<T, tl::NoticeMessage>) {
          return html_to_plain_text(m.body, m.formatted);
        } else if constexpr (std::is_same_v<T, tl::VideoMessage>) {
          return has_caption(m.body, m.filename) ? fmt::format("🎬 {}", m.body) : std::string("🎬 Video");
        } else {
          // Server notices, verification requests and message types we do not know.
          return m.body;
        }
      },
      message);
}

// Both visits end in a branch for whatever is not named, so a new content type compiles and gives
// no text until it gets a branch.
std::optional<std::string> item_preview_text(const tl::TimelineItemContent& content) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, tl::CallInvite> || std::is_same_v<T, tl::CallNotification>) {
          return "📞 Call";
        } else if constexpr (std::is_same_v<T, tl::MsgLikeContent>) {
          return std::visit(
              [](const auto& k) -> std::optional<std::string> {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, tl::Message>) return message_preview_text(k.msgtype);
                else if constexpr (std::is_same_v<K, tl::Sticker>) return "Sticker";
                else if constexpr (std::is_same_v<K, tl::Poll>) return fmt::format("📊 {}", k.question);
                else if constexpr (std::is_same_v<K, tl::Redacted>) return "Message deleted";
                else if constexpr (std::is_same_v<K, tl::UnableToDecrypt>) return "🔒 Encrypted message";
                else if constexpr (std::is_same_v<K, tl::LiveLocation>) return "📍 Live location";
                else return std::nullopt;
              },
              c.kind);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const tl::TimelineItemContent::variant&>(content));
}

}  // namespace velto
