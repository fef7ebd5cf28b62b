/*
 * Validates Matrix identifiers and splits them into their parts. A parse() function combines
 * shared shape checks with the character rules of its own type; a failed check throws IdError
 * through fail(), and text that passes is stored whole. The accessors split the stored text again
 * on each call and check nothing, relying on parse() having accepted it. The views they return
 * point into the object's own string, so they must not outlive it.
 */
#include "matrix/core/ids.hpp"

#include <fmt/format.h>

namespace matrix::core {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale and a negative char is simply
// not a match, where the <cctype> functions would be undefined.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Leaves out the space (0x20) and DEL (0x7f); bytes from 0x80 up fail too, whether char is signed
// or not.
bool is_visible_ascii(char c) { return c >= 0x21 && c <= 0x7e; }

bool valid_port(std::string_view p) {
  // Five digits reach 99999 at most, so the sum below cannot overflow before the range check.
  // 65535 passes and 65536 does not; leading zeros are accepted.
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Splits "host[:port]" where host may be a bracketed IPv6 literal.
// Returns false when the shape is wrong.
bool split_server_name(std::string_view text, std::string_view& host, std::string_view& port) {
  if (text.empty()) return false;
  // Brackets are handled first because the colons inside would otherwise be taken for the port
  // separator. They stay part of the host: "[a::b]:80" gives "[a::b]" and "80".
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (rest.empty()) {
      port = {};
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  // The first colon splits, so any further one lands in the port and fails its digit check:
  // "a:1:2" gives the port "1:2".
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    host = text;
    port = {};
    return true;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Dropping two characters relies on split_server_name having ended the host at its closing
    // bracket. "[]" leaves nothing and fails the length check.
    auto inner = host.substr(1, host.size() - 2);
    if (inner.size() < 2 || inner.size() > 45) return false;
    bool has_colon = false;
    for (char c : inner) {
      if (c == ':') has_colon = true;
      else if (!is_hex(c) && c != '.') return false;
    }
    return has_colon;
  }
  if (host.size() > 255) return false;
  // "." and ".." would be dot segments wherever a server name stands alone in a path (media).
  if (host == "." || host == "..") return false;
  for (char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool valid_server_name(std::string_view text) {
  std::string_view host, port;
  if (!split_server_name(text, host, port)) return false;
  if (!valid_host(host)) return false;
  // The host is shorter than the text exactly when a colon follows it. This tells "a.b", which has
  // no port, from "a.b:", whose empty port is refused.
  if (text.size() > host.size() && !valid_port(port)) return false;
  return true;
}

[[noreturn]] void fail(std::string_view what, std::string_view reason) {
  throw IdError(fmt::format("invalid {}: {}", what, reason));
}

// "<sigil>local:server" with a mandatory server name; returns the position of the separator.
std::size_t check_sigil_and_server(std::string_view text, char sigil, std::string_view what) {
  if (text.empty() || text.front() != sigil) fail(what, fmt::format("it must start with '{}'", sigil));
  if (text.size() > kMaxIdLength) fail(what, "it is longer than 255 bytes");
  // The first colon ends the localpart, and later ones stay with the server: "@a:b.c:80" splits at
  // 2 and leaves "b.c:80".
  auto colon = text.find(':');
  if (colon == std::string_view::npos) fail(what, "it has no server name");
  if (colon == 1) fail(what, "its localpart is empty");
  if (!valid_server_name(text.substr(colon + 1))) fail(what, "its server name is not valid");
  return colon;
}

// The two halves of an id checked by check_sigil_and_server.
std::string_view localpart_of(std::string_view id) { return id.substr(1, id.find(':') - 1); }
// Needs a colon to be present. Without one, npos + 1 wraps to 0 and the whole id would come back,
// which is why RoomId, where the server is optional, does its own split.
std::string_view server_name_of(std::string_view id) { return id.substr(id.find(':') + 1); }

// "<sigil>opaque…": visible ASCII after the sigil, at most 255 bytes in all.
void check_sigil_and_opaque(std::string_view text, char sigil, std::string_view what) {
  if (text.empty() || text.front() != sigil) fail(what, fmt::format("it must start with '{}'", sigil));
  if (text.size() > kMaxIdLength) fail(what, "it is longer than 255 bytes");
  if (text.size() == 1) fail(what, fmt::format("it is empty after '{}'", sigil));
  for (char c : text) {
    if (!is_visible_ascii(c)) fail(what, "it holds a character that is not allowed");
  }
}

}  // namespace

bool is_valid_server_name(std::string_view text) noexcept { return valid_server_name(text); }

ServerName ServerName::parse(std::string_view text) {
  if (!valid_server_name(text)) fail("server name", fmt::format("\"{}\"", text));
  return ServerName(std::string(text));
}

std::string_view ServerName::host() const noexcept {
  std::string_view host, port;
  split_server_name(text_, host, port);
  return host;
}

std::optional<std::uint16_t> ServerName::port() const noexcept {
  std::string_view host, port;
  split_server_name(text_, host, port);
  if (text_.size() == host.size()) return std::nullopt;
  unsigned value = 0;
  // No range check is needed, as parse() let through digits up to 65535, so the cast below keeps
  // the value.
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return static_cast<std::uint16_t>(value);
}

UserId UserId::parse(std::string_view text) {
  auto colon = check_sigil_and_server(text, '@', "user id");
  // Leaves out the sigil and the colon: "@ab:c" has its colon at 3, so two characters from
  // position 1 are checked.
  for (char c : text.substr(1, colon - 1)) {
    if (!is_visible_ascii(c)) fail("user id", "its localpart holds a character that is not allowed");
  }
  return UserId(std::string(text));
}

std::string_view UserId::localpart() const noexcept { return localpart_of(text_); }

std::string_view UserId::server_name() const noexcept { return server_name_of(text_); }

// Narrower than parse(), which accepts any visible ASCII: "@Al:b.c" is a valid id but not a strict
// one, because of its capital letter.
bool UserId::is_strict() const noexcept {
  for (char c : localpart()) {
    bool ok = (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '=' || c == '-' ||
              c == '/' || c == '+';
    if (!ok) return false;
  }
  return true;
}

RoomId RoomId::parse(std::string_view text) {
  constexpr std::string_view what = "room id";
  check_sigil_and_opaque(text, '!', what);
  auto colon = text.find(':');
  // The server part is optional: "!abc" passes as it is, "!abc:b.c" must have a valid server name,
  // and "!:b.c" is refused.
  if (colon != std::string_view::npos) {
    if (colon == 1) fail(what, "its opaque part is empty");
    if (!valid_server_name(text.substr(colon + 1))) fail(what, "its server name is not valid");
  }
  return RoomId(std::string(text));
}

std::string_view RoomId::server_name() const noexcept {
  std::string_view t = text_;
  auto colon = t.find(':');
  // An empty view stands for an id without a server name, so callers must be ready for it.
  return colon == std::string_view::npos ? std::string_view{} : t.substr(colon + 1);
}

RoomAliasId RoomAliasId::parse(std::string_view text) {
  auto colon = check_sigil_and_server(text, '#', "room alias");
  for (char c : text.substr(1, colon - 1)) {
    // Spaces and non-ASCII bytes pass, unlike in a user id.
    if (c == '\0') fail("room alias", "its localpart holds a NUL character");
  }
  return RoomAliasId(std::string(text));
}

std::string_view RoomAliasId::localpart() const noexcept { return localpart_of(text_); }

std::string_view RoomAliasId::server_name() const noexcept { return server_name_of(text_); }

EventId EventId::parse(std::string_view text) {
  check_sigil_and_opaque(text, '$', "event id");
  return EventId(std::string(text));
}

DeviceId DeviceId::parse(std::string_view text) {
  constexpr std::string_view what = "device id";
  if (text.empty()) fail(what, "it is empty");
  if (text.size() > kMaxIdLength) fail(what, "it is longer than 255 bytes");
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20, so UTF-8
    // text would be refused without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) fail(what, "it holds a control character");
  }
  return DeviceId(std::string(text));
}

MxcUri MxcUri::parse(std::string_view text) {
  constexpr std::string_view what = "content URI";
  constexpr std::string_view scheme = "mxc://";
  // substr shortens itself to the text's length, so input shorter than the scheme just compares
  // unequal.
  if (text.substr(0, scheme.size()) != scheme) fail(what, "it must start with \"mxc://\"");
  auto rest = text.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) fail(what, "it has no media id");
  if (!valid_server_name(rest.substr(0, slash))) fail(what, "its server name is not valid");
  auto media = rest.substr(slash + 1);
  if (media.empty()) fail(what, "its media id is empty");
  for (char c : media) {
    // A slash is not in the allowed set, so the one found above is the only one after the scheme,
    // and the accessors can split on it.
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') fail(what, "its media id holds a character that is not allowed");
  }
  return MxcUri(std::string(text));
}

std::string_view MxcUri::server_name() const noexcept {
  std::string_view rest = std::string_view(text_).substr(6);
  return rest.substr(0, rest.find('/'));
}

std::string_view MxcUri::media_id() const noexcept {
  std::string_view rest = std::string_view(text_).substr(6);
  return rest.substr(rest.find('/') + 1);
}

}  // namespace matrix::core
