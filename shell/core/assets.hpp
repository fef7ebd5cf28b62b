#pragma once
// Serving the embedded front end from the app's own origin.
#include "shell/shell.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::core {

struct ServedAsset {
  int status = 200;
  std::string path;  // the table entry that answered
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;
};

// %XX sequences decoded; a malformed sequence is kept as it stands.
std::string percent_decode(std::string_view text);

// The policy with 'self' and `script_hash` in script-src (added when missing; a script-src
// directive is created when the policy has none).
std::string csp_with_script_hash(std::string_view csp, std::string_view script_hash);

// Answers a request path (the URI's path, without query or fragment): one trailing "/" dropped,
// percent-decoded, "" meaning "/index.html"; a miss tries path + ".html", then path + "/index.html",
// and is otherwise answered with "/index.html". HTML answers carry the policy header.
// Returns status 404 only when not even the page exists.
ServedAsset serve_asset(const Context& context, std::string_view request_path);

// The path of a URI ("velto://localhost/a/b?x#y" -> "/a/b").
std::string uri_path(std::string_view uri);

// "scheme://host[:port]" of an absolute URI, scheme and host lower-cased; "" when it has none.
std::string uri_origin(std::string_view uri);

}  // namespace shell::core
