/*
 * Answers page requests from the application's bundled assets and takes URIs apart. serve_asset
 * decodes the request path, tries a fixed series of candidate names and, for HTML, attaches the
 * policy that csp_with_script_hash builds. uri_path and uri_origin work on the text alone, and
 * nothing here keeps state between calls.
 */
#include "shell/core/assets.hpp"

#include "runtime/text.hpp"

#include <algorithm>
#include <cctype>

namespace shell::core {

namespace {
using velto::text::hex_value;
constexpr auto lower = velto::text::ascii_lower;

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" is copied as it stands, as is "%zz".
    // "%41" gives 4 * 16 + 1 = 65, "A". Decoding is a single pass: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string csp_with_script_hash(std::string_view csp, std::string_view script_hash) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= csp.size()) {
    auto end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    auto d = velto::text::trim_ascii(csp.substr(start, end - start));
    if (!d.empty()) directives.emplace_back(d);
    // After the last piece this steps past the size and ends the loop. Empty pieces, as from ";;",
    // have been dropped.
    start = end + 1;
  }
  bool found = false;
  for (auto& d : directives) {
    auto words = split_ws(d);
    // The directive name is compared without regard to case, the sources exactly. Only missing
    // sources are appended, so a second run with the same hash adds nothing.
    if (words.empty() || lower(words[0]) != "script-src") continue;
    found = true;
    if (std::find(words.begin() + 1, words.end(), "'self'") == words.end()) d += " 'self'";
    if (!script_hash.empty() && std::find(words.begin() + 1, words.end(), script_hash) == words.end()) {
      d += ' ';
      d += script_hash;
    }
  }
  if (!found) {
    // With no script-src present, one is added; for scripts it takes precedence over any
    // default-src.
    std::string d = "script-src 'self'";
    if (!script_hash.empty()) {
      d += ' ';
      d += script_hash;
    }
    directives.push_back(d);
  }
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i];
  }
  return out;
}

ServedAsset serve_asset(const Context& context, std::string_view request_path) {
  std::string path(request_path);
  // The slash is removed before decoding, so an encoded "%2F" at the end stays. "/" becomes empty
  // and then "/index.html".
  if (!path.empty() && path.back() == '/') path.pop_back();
  path = percent_decode(path);
  if (path.empty()) path = "/index.html";

  std::optional<Asset> asset;
  std::string found;
  // "/about" is tried as "/about", "/about.html" and "/about/index.html". The index page comes
  // last, so an unknown path gets it, and 404 remains for when that is missing too or no getter is
  // set.
  for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (!context.assets.get) break;
    asset = context.assets.get(candidate);
    if (asset) {
      found = candidate;
      break;
    }
  }
  ServedAsset out;
  if (!asset) {
    out.status = 404;
    out.content_type = "text/plain";
    return out;
  }
  out.path = found;
  out.content_type = asset->content_type;
  out.body = std::move(asset->bytes);
  out.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  // A prefix test, so "text/html; charset=utf-8" gets the policy as well.
  if (out.content_type.rfind("text/html", 0) == 0) {
    out.headers.emplace_back("Content-Security-Policy",
                             csp_with_script_hash(context.csp, context.assets.global_script_hash));
  }
  return out;
}

std::string uri_path(std::string_view uri) {
  // Query and fragment go first, so a "://" or slash inside them cannot be taken for the URI's
  // own.
  auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  auto slash = uri.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return "/";
  return std::string(uri.substr(slash));
}

std::string uri_origin(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto scheme = uri.substr(0, colon);
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  if (uri.substr(colon, 3) != "://") return {};
  auto rest = uri.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return {};
  return lower(scheme) + "://" + lower(authority);
}

}  // namespace shell::core
