/*
 * Parses http(s) URLs into normalized parts and builds request targets from raw identifiers.
 * Url::parse checks the text once and fills in the port and lower-case host, so origin() and str()
 * can put the parts together without checking again. build_target takes only the path of the base
 * URL and encodes what is appended to it, which keeps separators inside an identifier from acting
 * as separators. Bad input is reported as an Error of kind invalid.
 */
#include "matrix/core/url.hpp"

#include "matrix/core/error.hpp"
#include "matrix/core/ids.hpp"
#include "runtime/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace matrix::core {
namespace {

using velto::text::hex_value;
constexpr auto lower = velto::text::ascii_lower;

// Explicit ASCII ranges, so the result does not depend on the locale as isalnum would.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

[[noreturn]] void bad_url(std::string_view text, std::string_view reason) {
  throw Error(Error::Kind::invalid, fmt::format("invalid URL \"{}\": {}", text, reason));
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed; without the cast a byte such as 0xC3 would give a negative index into
    // the hex table.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F, so 2 and 15 give "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" the size is 2, so i + 2 reaches the end and
      // it throws, while "%41" passes.
      if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) {
        throw Error(Error::Kind::invalid, "malformed percent-encoding");
      }
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits; the loop steps past the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Url Url::parse(std::string_view text) {
  Url url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) bad_url(text, "it has no scheme");
  url.scheme = lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") bad_url(text, "only http and https are supported");
  auto rest = text.substr(sep + 3);

  // A fragment never reaches the server.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto authority_end = rest.find_first_of("/?");
  auto authority = rest.substr(0, authority_end);
  auto tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Tested ahead of the general host check so that the error names the real reason.
  if (authority.find('@') != std::string_view::npos) bad_url(text, "user names in URLs are not supported");
  if (authority.empty()) bad_url(text, "it has no host");
  if (!is_valid_server_name(authority)) bad_url(text, "its host or port is not valid");

  auto server = ServerName::parse(authority);
  url.host = lower(server.host());
  if (auto p = server.port()) {
    if (*p == 0) bad_url(text, "port 0 is not valid");
    url.port = *p;
  } else {
    url.port = url.is_tls() ? 443 : 80;
  }

  auto q = tail.find('?');
  url.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(tail.substr(q + 1));
  // Covers path and query alike. Non-ASCII bytes are refused, not encoded, so the stored text can
  // go into a request as it stands.
  for (char c : tail) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) bad_url(text, "it holds spaces or characters that must be encoded");
  }
  return url;
}

std::string Url::host_for_connect() const {
  // "[::1]" has 5 characters, so 3 are taken from position 1, giving "::1".
  if (!host.empty() && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::origin() const {
  if (default_port()) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string Url::str() const {
  std::string out = origin();
  out += path.empty() ? "/" : path;
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

std::string build_target(const Url& base, const std::vector<std::string>& segments, const Query& query) {
  std::string target = base.path;
  while (!target.empty() && target.back() == '/') target.pop_back();
  // Trailing slashes of the base are gone by now, so "/matrix/" plus "x" gives "/matrix/x" with a
  // single slash.
  for (const auto& segment : segments) {
    target += '/';
    target += percent_encode(segment);
  }
  // Only with a bare base and no segments; a request target may not be empty.
  if (target.empty()) target = "/";
  if (!query.empty()) {
    char joiner = '?';
    for (const auto& [name, value] : query) {
      target += joiner;
      target += percent_encode(name);
      target += '=';
      target += percent_encode(value);
      joiner = '&';
    }
  }
  return target;
}

}  // namespace matrix::core
