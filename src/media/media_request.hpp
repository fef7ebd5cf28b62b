#pragma once
// The pure half of the "media" scheme: reading a request URL (key, wanted size, MIME hint),
// recognising content types from leading bytes, and the headers of an answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

struct MediaRequest {
  std::string key;
  std::optional<std::uint32_t> size;  // "s": wanted edge length in pixels
  std::optional<std::string> mime;    // "m": the type the page expects
};

// Reads a "media" URL (scheme://host/path?query#fragment, or just path?query). The key is the
// path with every leading "/" removed, not percent-decoded; the query is form-urlencoded and a
// later "s" or "m" replaces an earlier one.
MediaRequest parse_media_request(std::string_view url);

// The "s" value: one optional "+", then decimal digits fitting 32 bits; anything else is none.
std::optional<std::uint32_t> parse_media_size(std::string_view value);

// Thumbnails are asked for square, with edges from 32 to 1600 pixels.
std::uint32_t clamp_thumbnail_size(std::uint32_t size);

// Decodes application/x-www-form-urlencoded text into name/value pairs ("+" is a space, percent
// escapes are bytes, invalid UTF-8 is replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The MIME type recognised from the leading bytes; "application/octet-stream" when none matches.
std::string sniff_media_type(std::span<const std::uint8_t> bytes);

// The Content-Type of an answer: the sniffed type, or the page's hint when nothing was recognised
// and the hint names an image, audio or video type that is not a script-capable document type
// (SVG, XML, HTML) and is a valid header value.
std::string media_content_type(std::string_view sniffed, const std::optional<std::string>& hint);

// The headers of a 200 answer, in order.
std::vector<std::pair<std::string, std::string>> media_response_headers(std::string_view content_type);

}  // namespace velto
