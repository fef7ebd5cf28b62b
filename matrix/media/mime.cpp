/*
 * Parses and writes MIME types with their parameters, and picks a type from a file name's
 * extension. The parser moves a small cursor over the text and gives up with nullopt at the first
 * thing that does not fit. Types, subtypes and parameter names are lowercased, while parameter
 * values keep their case.
 */
#include "matrix/media/mime.hpp"

#include <algorithm>
#include <array>

namespace matrix::media {
namespace {

// RFC 2045 token characters: printable ASCII except space and the tspecials.
bool is_token_char(char c) {
  // Bytes from 0x80 up are refused whether char is signed (negative, caught by the first test) or
  // unsigned (caught by the second).
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Changes only A to Z, independent of the locale, and leaves other bytes as they are.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// A cursor over text it does not own; the text must outlive the reader and the tokens it returns.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // May return an empty view without moving, which callers check for.
  std::string_view token() {
    auto start = pos_;
    while (pos_ < text_.size() && is_token_char(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A quoted string after its opening quote; nullopt when it is not closed.
  std::optional<std::string> quoted_rest() {
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        // A backslash as the last character escapes nothing, so the string counts as unclosed.
        if (pos_ >= text_.size()) return std::nullopt;
        c = text_[pos_++];
      }
      out += c;
    }
    return std::nullopt;
  }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct ExtensionRow {
  std::string_view extension;
  std::string_view type;
  std::string_view subtype;
};

// Extensions must be lowercase here, because the lookup lowercases the name before comparing.
constexpr std::array<ExtensionRow, 24> kExtensions{{
    {"png", "image", "png"},          {"jpg", "image", "jpeg"},        {"jpeg", "image", "jpeg"},
    {"gif", "image", "gif"},          {"webp", "image", "webp"},       {"bmp", "image", "bmp"},
    {"svg", "image", "svg+xml"},      {"mp4", "video", "mp4"},         {"m4v", "video", "mp4"},
    {"webm", "video", "webm"},        {"mov", "video", "quicktime"},   {"mkv", "video", "x-matroska"},
    {"mp3", "audio", "mpeg"},         {"ogg", "audio", "ogg"},         {"oga", "audio", "ogg"},
    {"opus", "audio", "ogg"},         {"m4a", "audio", "mp4"},         {"wav", "audio", "wav"},
    {"flac", "audio", "flac"},        {"pdf", "application", "pdf"},   {"zip", "application", "zip"},
    {"txt", "text", "plain"},         {"log", "text", "plain"},        {"md", "text", "plain"},
}};

}  // namespace

std::string MimeType::str() const {
  std::string out = essence();
  for (const auto& [name, value] : parameters) {
    out += "; " + name + "=";
    // An empty value is quoted too, since the parser refuses a bare empty one. The value a b is
    // written as "a b" in quotes.
    bool token = !value.empty() && std::all_of(value.begin(), value.end(), is_token_char);
    if (token) {
      out += value;
    } else {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

std::optional<MimeType> parse_mime_type(std::string_view text) {
  Reader r(text);
  r.skip_space();
  MimeType mime;
  auto type = r.token();
  if (type.empty() || !r.take('/')) return std::nullopt;
  auto subtype = r.token();
  if (subtype.empty()) return std::nullopt;
  mime.type = lower(type);
  mime.subtype = lower(subtype);
  r.skip_space();
  // Each semicolon must be followed by a name and a value, so a trailing one makes the whole text
  // invalid.
  while (r.take(';')) {
    r.skip_space();
    auto name = r.token();
    if (name.empty() || !r.take('=')) return std::nullopt;
    std::string value;
    if (r.take('"')) {
      auto quoted = r.quoted_rest();
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      auto plain = r.token();
      if (plain.empty()) return std::nullopt;
      value = std::string(plain);
    }
    // Repeated names are all kept, in the order given.
    mime.parameters.emplace_back(lower(name), std::move(value));
    r.skip_space();
  }
  // Leftover text, as in "image/png x", is refused rather than ignored.
  if (!r.done()) return std::nullopt;
  return mime;
}

MimeType mime_type_for_file_name(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // Only the part after the last dot counts, so "a.tar.gz" looks up "gz" and falls through to
  // octet-stream. A name without a dot is looked up whole: "PNG" gives image/png.
  auto extension = lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (const auto& row : kExtensions) {
    if (row.extension == extension)
      return MimeType{std::string(row.type), std::string(row.subtype), {}};
  }
  return MimeType{"application", "octet-stream", {}};
}

}  // namespace matrix::media
