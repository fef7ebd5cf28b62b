#include "matrix/media/source.hpp"

namespace matrix::media {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (!is_digit(c)) return false;
  return true;
}

// server_name = hostname [ ":" port ]; hostname = IPv4 / "[" IPv6 "]" / dns-name.
bool valid_server_name(std::string_view name) {
  if (name.empty()) return false;
  std::string_view host = name;
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : name.substr(1, close - 1))
      if (!is_hex(c) && c != ':' && c != '.') return false;
    auto rest = name.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && valid_port(rest.substr(1));
  }
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!valid_port(name.substr(colon + 1))) return false;
    host = name.substr(0, colon);
  }
  if (host.empty() || host.size() > 255) return false;
  // dns-name = 1*255 (ALPHA / DIGIT / "-" / "."); an IPv4 address is a subset of it.
  for (char c : host)
    if (!is_alnum(c) && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

bool parse_content_uri(std::string_view text, ContentUri& out) {
  constexpr std::string_view prefix = "mxc://";
  if (!text.starts_with(prefix)) return false;
  auto rest = text.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  auto server = rest.substr(0, slash);
  auto id = rest.substr(slash + 1);
  if (!valid_server_name(server) || id.empty()) return false;
  for (char c : id)
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  out.server_name = std::string(server);
  out.media_id = std::string(id);
  return true;
}

bool is_valid_content_uri(std::string_view text) {
  ContentUri ignored;
  return parse_content_uri(text, ignored);
}

}  // namespace matrix::media
