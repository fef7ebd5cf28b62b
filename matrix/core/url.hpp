#pragma once
// URLs of homeservers and other HTTP endpoints, and the percent-encoding that turns identifiers
// into path segments and query values. Every path segment the library sends is encoded, so an
// identifier holding "/", "?", "#" or "%" can never change which endpoint a request reaches.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace matrix::core {

// Encodes every byte outside the unreserved set of RFC 3986 (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);

// Decodes %XX sequences; with `plus_is_space` a "+" becomes a space (form encoding).
// Throws matrix::Error (invalid) for a malformed escape.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// A query: name/value pairs in order, each encoded when the target is built.
using Query = std::vector<std::pair<std::string, std::string>>;

// An absolute http or https URL. Host names are kept in lower case; an IPv6 host keeps its
// brackets. `path` is the raw path ("" or starting with "/"), `query` the raw text after "?".
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::uint16_t port = 0;  // always set: the explicit port or the scheme's default
  std::string path;
  std::string query;

  // Throws matrix::Error (invalid) when the text is not an http(s) URL with a host.
  static Url parse(std::string_view text);

  bool is_tls() const noexcept { return scheme == "https"; }
  bool default_port() const noexcept { return port == (is_tls() ? 443 : 80); }
  // The host as it goes into a connection or a Host header: without brackets for IPv6.
  std::string host_for_connect() const;
  // "scheme://host[:port]": the key of the connection pool.
  std::string origin() const;
  // The serialized form: origin, then the path ("/" when empty), then "?" and the query.
  std::string str() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The request target below `base` (its path is a prefix): "/" + each segment percent-encoded
// and joined by "/", then "?" and the encoded query when it is not empty.
std::string build_target(const Url& base, const std::vector<std::string>& segments, const Query& query = {});

}  // namespace matrix::core
