/*
 * Reads request URLs and chooses response headers using text and bytes alone, with no I/O or
 * shared state. A URL is cut into fragment, query and path; query pairs are split, percent-decoded
 * and repaired to valid UTF-8 before size and hint are read from them. On the answer side, leading
 * bytes are matched against signatures, and the hint is considered only when none matches.
 */
#include "src/media/media_request.hpp"

#include "runtime/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>

namespace velto {
namespace {

using velto::text::ascii_lower;
using velto::text::hex_value;

// The result is raw bytes that may not be valid UTF-8, which is why parse_form_urlencoded passes
// it through utf8_lossy.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" this gives 2 * 16 + 15 = 47, the "/" character.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      // An incomplete or non-hex escape also lands here, so "100%" and "%zz" stay as written.
      bytes += c;
    }
  }
  return bytes;
}

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    // Bounds for the second byte only; later continuation bytes use the full 0x80 to 0xBF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // A smaller second byte would be an overlong form of a two-byte character.
      if (c == 0xE0) lo = 0xA0;
      // A larger second byte would encode a UTF-16 surrogate, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // As with 0xE0, this excludes overlong forms; the next limit excludes values above U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(in.substr(i, len));
    } else {
      out += replacement;
    }
    // Skips only the bytes that fitted, at least one. The byte that broke the sequence is read
    // again as a new start: 0xE2 followed by "(" gives U+FFFD and then "(".
    i += j;
  }
  return out;
}

// Rejecting CR and LF keeps a hint from ending the header line and starting another; tab is the
// one control character let through.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$&^_.+-", c) != nullptr;
}

// "type/subtype" (optionally followed by parameters) where type is image, audio or video and the
// subtype names no document format a browser would run script in.
bool safe_media_hint(std::string_view hint) {
  // Without a ";" find returns npos, and min turns that into the full length.
  auto essence = hint.substr(0, std::min(hint.find(';'), hint.size()));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = ascii_lower(essence.substr(0, slash));
  auto subtype = ascii_lower(essence.substr(slash + 1));
  if (type != "image" && type != "audio" && type != "video") return false;
  if (subtype.empty()) return false;
  for (unsigned char c : subtype)
    if (!is_token_char(c)) return false;
  // A substring match, so compound names such as "svg+xml" are caught as well.
  for (std::string_view bad : {"svg", "xml", "html"})
    if (subtype.find(bad) != std::string::npos) return false;
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    auto amp = query.find('&');
    // Splitting comes before decoding, so an escaped "%26" stays inside its value instead of
    // separating pairs.
    auto piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      auto name = piece.substr(0, eq);
      // A name without "=" still yields a pair, with an empty value.
      auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(utf8_lossy(form_decode(name)), utf8_lossy(form_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::uint32_t> parse_media_size(std::string_view value) {
  // In a query this plus must arrive as "%2B", because a bare "+" has already become a space.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot overflow.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t clamp_thumbnail_size(std::uint32_t size) { return std::clamp<std::uint32_t>(size, 32, 1600); }

MediaRequest parse_media_request(std::string_view url) {
  // The fragment goes first, since a "?" after "#" does not start a query.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view query;
  bool has_query = false;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    has_query = true;
    url = url.substr(0, q);
  }
  // Skip "scheme://authority" when the URL has one; what is left is the path.
  std::string_view path = url;
  // The query is already gone here, so a "://" inside a parameter cannot be taken for the scheme.
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    auto after = url.substr(scheme_end + 3);
    auto slash = after.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
  }
  MediaRequest request;
  auto first = path.find_first_not_of('/');
  request.key = first == std::string_view::npos ? std::string{} : std::string(path.substr(first));
  if (has_query) {
    for (auto& [name, value] : parse_form_urlencoded(query)) {
      if (name == "s") {
        // Assigned even when parsing fails, so "s=10&s=x" ends with no size.
        request.size = parse_media_size(value);
      } else if (name == "m") {
        request.mime = std::move(value);
      }
    }
  }
  return request;
}

std::string sniff_media_type(std::span<const std::uint8_t> b) {
  auto at = [&](std::size_t offset, std::string_view bytes) {
    // The length test must precede std::equal, which would otherwise read past the end of short
    // content.
    if (b.size() < offset + bytes.size()) return false;
    return std::equal(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char x, std::uint8_t y) { return static_cast<std::uint8_t>(x) == y; });
  };
  if (at(0, "\x89PNG")) return "image/png";
  if (at(0, "GIF")) return "image/gif";
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  // Starts at offset 4 and is tested before the Ogg row, so content matching both is reported as
  // MP4.
  if (at(4, "ftyp")) return "video/mp4";
  if (at(0, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (at(0, "OggS")) return "audio/ogg";
  if (at(0, "ID3")) return "audio/mpeg";
  if (at(0, "\xFF\xFB")) return "audio/mpeg";
  if (at(0, "%PDF")) return "application/pdf";
  return "application/octet-stream";
}

std::string media_content_type(std::string_view sniffed, const std::optional<std::string>& hint) {
  // The header check covers the whole hint including parameters, while safe_media_hint looks only
  // at the part before ";". An accepted hint is returned with its original spelling.
  if (sniffed == "application/octet-stream" && hint && header_value_ok(*hint) && safe_media_hint(*hint))
    return *hint;
  return std::string(sniffed);
}

std::vector<std::pair<std::string, std::string>> media_response_headers(std::string_view content_type) {
  // The cache lifetime is 365 * 24 * 3600 seconds, one year. "nosniff" tells the browser to keep
  // to the declared type, so the choice made in media_content_type holds.
  return {
      {"Content-Type", std::string(content_type)},
      {"Cache-Control", "private, max-age=31536000, immutable"},
      {"Accept-Ranges", "none"},
      {"X-Content-Type-Options", "nosniff"},
  };
}

}  // namespace velto
