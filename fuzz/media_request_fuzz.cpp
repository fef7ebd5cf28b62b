// The page's media requests and the answers made for them: the request URL (key, size, type
// hint), the content sniffed from the file's first bytes and the answer's headers. Whatever the
// page asks, an answer header never carries a line break or a control character, and the type
// it names is never one a browser would run script in.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/media/media_request.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const velto::MediaRequest request = velto::parse_media_request(url);
  check(request.key.empty() || request.key.front() != '/');
  if (request.size) check(velto::clamp_thumbnail_size(*request.size) >= 32);

  // Decoded names and values are valid UTF-8: serializing them would throw otherwise.
  nlohmann::json pairs = velto::parse_form_urlencoded(url);
  pairs.dump();
  if (request.mime) nlohmann::json(*request.mime).dump();

  // The same bytes as a file's start, answered with the request's hint.
  const std::string sniffed = velto::sniff_media_type(std::span<const std::uint8_t>(data, size));
  const std::string type = velto::media_content_type(sniffed, request.mime);
  check(!type.empty() && header_safe(type));
  if (type != sniffed) {
    const std::string essence = lower(type.substr(0, type.find(';')));
    for (std::string_view script : {"svg", "xml", "html", "javascript"}) check(essence.find(script) == std::string::npos);
  }
  for (const auto& [name, value] : velto::media_response_headers(type)) check(header_safe(name) && header_safe(value));
  return 0;
}
