// Identifiers and URLs from outside: every identifier parser, the URL parser, percent-encoding and
// request targets. Besides not crashing, what they accept must hold together: an identifier is
// exactly its parts, a URL reads back from its serialized form, and encoded path segments come
// back unchanged, so no segment can reach another endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/error.hpp"
#include "matrix/core/ids.hpp"
#include "matrix/core/url.hpp"

namespace {

using namespace matrix::core;

void check(bool ok) {
  if (!ok) std::abort();
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void identifiers(std::string_view text) {
  if (auto id = ServerName::try_parse(text)) {
    check(id->str() == text && is_valid_server_name(text) && !id->host().empty());
    std::string joined(id->host());
    if (auto port = id->port()) joined += ":" + std::to_string(*port);
    // A port written with leading zeros reads the same, so compare its value, not its text.
    check(ServerName::parse(joined).host() == id->host() && ServerName::parse(joined).port() == id->port());
  } else {
    check(!is_valid_server_name(text));
  }
  if (auto id = UserId::try_parse(text)) {
    check("@" + std::string(id->localpart()) + ":" + std::string(id->server_name()) == text);
    check(is_valid_server_name(id->server_name()) && text.size() <= kMaxIdLength);
  }
  if (auto id = RoomId::try_parse(text)) {
    check(id->str() == text && text.front() == '!');
    check(id->server_name().empty() || is_valid_server_name(id->server_name()));
  }
  if (auto id = RoomAliasId::try_parse(text)) {
    check("#" + std::string(id->localpart()) + ":" + std::string(id->server_name()) == text);
    check(is_valid_server_name(id->server_name()));
  }
  if (auto id = EventId::try_parse(text)) check(id->str() == text && text.front() == '$');
  if (auto id = DeviceId::try_parse(text)) check(!text.empty() && text.size() <= kMaxIdLength);
  if (auto id = MxcUri::try_parse(text)) {
    check("mxc://" + std::string(id->server_name()) + "/" + std::string(id->media_id()) == text);
    check(is_valid_server_name(id->server_name()) && !id->media_id().empty());
    // Both parts become path segments of media requests: neither may be a dot segment.
    check(id->server_name() != "." && id->server_name() != "..");
    for (char c : id->media_id()) check(unreserved(c) && c != '.' && c != '~');
  }
}

void urls(std::string_view text) {
  try {
    const Url url = Url::parse(text);
    check(url.scheme == "http" || url.scheme == "https");
    check(!url.host.empty() && url.port != 0);
    // The serialized form reads back to the same URL (an empty path is written as "/").
    const Url again = Url::parse(url.str());
    check(again.str() == url.str() && again.host == url.host && again.port == url.port);
  } catch (const matrix::Error&) {
  }
}

void percent_encoding(std::string_view text) {
  const std::string encoded = percent_encode(text);
  for (char c : encoded) check(unreserved(c) || c == '%');
  check(percent_decode(encoded) == text);
  try {
    percent_decode(text, true);
  } catch (const matrix::Error&) {
  }
}

// The segments of a request target: split at "/" below the base path and decoded one by one.
void request_target(const std::vector<std::string>& segments) {
  const Url base = Url::parse("https://example.org/_matrix/client");
  const std::string target = build_target(base, segments, {{"a&b", "c=d"}});
  const std::string path = target.substr(0, target.find('?'));
  check(path.rfind(base.path, 0) == 0);
  std::vector<std::string> back;
  std::size_t start = base.path.size();
  while (start < path.size()) {
    check(path[start] == '/');
    const std::size_t end = path.find('/', start + 1);
    back.push_back(percent_decode(path.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1)));
    start = end == std::string::npos ? path.size() : end;
  }
  check(back == segments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Each line is tried as every kind of text; the lines together are one list of path segments.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = input.find('\n', start);
    const std::string_view line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    identifiers(line);
    urls(line);
    percent_encoding(line);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  request_target(lines);
  return 0;
}
