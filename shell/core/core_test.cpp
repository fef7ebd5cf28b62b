/*
 * Checks how the shell answers asset requests, splits URIs, names events, permits commands, builds
 * the page script and reads its configuration. The asset tests share a context backed by a small
 * in-memory table, while the permission tests fill in a capability or a call window by hand. Where
 * one rule has many inputs, a case table is run in a loop and the failing input is printed with
 * the result. The page script is examined here as text and is not executed.
 */
#include "shell/core/assets.hpp"
#include "shell/core/page_script.hpp"
#include "shell/core/router.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using shell::Context;
using shell::core::serve_asset;

// script-src stands between other directives, so a rewrite that disturbs its neighbours on either
// side shows up in the header test.
const std::string kCsp =
    "default-src 'self'; img-src 'self' media: data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "media-src 'self' media: blob:; connect-src 'self' ipc: media:; font-src 'self' data:";

// Gives each test its own context over one shared table. The entries cover each lookup rule: a
// direct hit, a name that needs ".html", a directory with an index page and a name with a space.
Context fixture_context() {
  static const std::map<std::string, shell::Asset> table = {
      {"/index.html", {"<html>page</html>", "text/html"}},
      {"/assets/index-X.css", {"body{}", "text/css"}},
      {"/assets/index-X.js", {"js", "text/javascript"}},
      {"/docs.html", {"<p>docs</p>", "text/html"}},
      {"/guide/index.html", {"<p>guide</p>", "text/html"}},
      {"/a b.txt", {"spaced", "text/plain"}},
  };
  Context c;
  c.csp = kCsp;
  c.assets.global_script_hash = "'sha256-abc='";
  // The lambda captures nothing because `table` is static; a plain local table would be gone by
  // the time the returned context is used. A miss is reported as nullopt, which is what lets
  // serve_asset move on to its next candidate.
  c.assets.get = [](std::string_view path) -> std::optional<shell::Asset> {
    auto it = table.find(std::string(path));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  return c;
}

// Two rows show the order of lookups. "/guide/" loses its slash, then "/guide" and "/guide.html"
// miss and "/guide/index.html" answers. "/missing/route" misses in all three forms and ends at the
// page.
TEST(ServeAsset, PathRulesAndFallbacks) {
  auto c = fixture_context();
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-X.css", "/assets/index-X.css"},
      {"/assets/index-X.css/", "/assets/index-X.css"},  // one trailing slash dropped
      {"/docs", "/docs.html"},                          // path + ".html"
      {"/guide", "/guide/index.html"},                  // path + "/index.html"
      {"/guide/", "/guide/index.html"},
      {"/a%20b.txt", "/a b.txt"},  // percent-decoded
      {"/missing/route", "/index.html"},
      {"/%2e%2e/etc/passwd", "/index.html"},  // decoded names are only table keys
  };
  for (const auto& k : cases) {
    auto r = serve_asset(c, k.request);
    // A fallback counts as success too, so the status can't tell it from a direct hit; the path of
    // the entry that answered can.
    EXPECT_EQ(r.status, 200) << k.request;
    EXPECT_EQ(r.path, k.served) << k.request;
  }
}

TEST(ServeAsset, HeadersPolicyOnlyOnHtml) {
  auto c = fixture_context();
  // Returns the first header whose name matches exactly, case included. The optional keeps a
  // missing header apart from one with an empty value.
  auto header = [](const shell::core::ServedAsset& a, const std::string& name) -> std::optional<std::string> {
    for (auto& [k, v] : a.headers)
      if (k == name) return v;
    return std::nullopt;
  };
  auto page = serve_asset(c, "/");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.body, "<html>page</html>");
  EXPECT_TRUE(header(page, "Access-Control-Allow-Origin"));
  auto csp = header(page, "Content-Security-Policy");
  // An ASSERT, since the lines below dereference `csp` and must not run when the header is
  // missing.
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("script-src 'self' 'sha256-abc='"), std::string::npos) << *csp;
  // The other directives stay as configured.
  EXPECT_EQ(*csp, shell::core::csp_with_script_hash(kCsp, "'sha256-abc='"));
  EXPECT_NE(csp->find("default-src 'self'; img-src 'self' media: data: blob:; style-src"), std::string::npos);

  auto css = serve_asset(c, "/assets/index-X.css");
  EXPECT_EQ(css.content_type, "text/css");
  EXPECT_TRUE(header(css, "Access-Control-Allow-Origin"));
  EXPECT_FALSE(header(css, "Content-Security-Policy"));

  // With no assets set up, even the last fallback to "/index.html" finds nothing, which is the one
  // way to a 404.
  Context empty;
  EXPECT_EQ(serve_asset(empty, "/").status, 404);
}

// The second case shows that completing a finished policy changes nothing, so the function can be
// applied twice. The third gains both 'self' and the hash while keeping its own source. In the
// last, the closing ";" doesn't lead to an empty directive before the new one.
TEST(ServeAsset, ScriptSrcIsCompletedNotDuplicated) {
  using shell::core::csp_with_script_hash;
  EXPECT_EQ(csp_with_script_hash("script-src 'self'", "'h'"), "script-src 'self' 'h'");
  EXPECT_EQ(csp_with_script_hash("script-src 'self' 'h'", "'h'"), "script-src 'self' 'h'");
  EXPECT_EQ(csp_with_script_hash("script-src https://x", "'h'"), "script-src https://x 'self' 'h'");
  EXPECT_EQ(csp_with_script_hash("default-src 'none';", "'h'"), "default-src 'none'; script-src 'self' 'h'");
}

TEST(Uri, OriginAndPath) {
  using shell::core::uri_origin;
  using shell::core::uri_path;
  EXPECT_EQ(uri_origin("velto://localhost/index.html"), "velto://localhost");
  EXPECT_EQ(uri_origin("HTTPS://Call.Example.org:8443/room?x#y"), "https://call.example.org:8443");
  EXPECT_EQ(uri_origin("https://user@evil.example@good.example/"), "https://good.example");
  EXPECT_EQ(uri_origin("mailto:someone@example.org"), "");
  EXPECT_EQ(uri_origin("about:blank"), "");
  EXPECT_EQ(uri_path("velto://localhost/assets/a.js?v=1#x"), "/assets/a.js");
  // A URI that ends after its host still has a path, "/", so it leads to the page.
  EXPECT_EQ(uri_path("velto://localhost"), "/");
  EXPECT_EQ(uri_path("media://localhost/0123456789abcdef?s=320"), "/0123456789abcdef");
}

// Letters outside ASCII pass, but a lone 0xff byte, which is not valid UTF-8, is refused. Of the
// punctuation tried, "-", "/", ":" and "_" pass, while space, dot, quote and semicolon don't.
TEST(EventName, Rule) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"rooms", true},         {"device_verified", true}, {"a-b/c:d_e", true}, {"Zimmer2", true},
               {"näme", true},          {"", false},               {"open link", false}, {"a.b", false},
               {"x\"y", false},         {"a;b", false},            {"\xff", false}};
  for (const auto& c : cases) EXPECT_EQ(shell::valid_event_name(c.name), c.ok) << c.name;
}

// Each refusal breaks one condition and keeps the other two: first the command is not listed, then
// the window is not, then the page is not local.
TEST(Acl, PluginCommandsNeedListedCommandWindowAndLocalPage) {
  shell::Capability cap;
  cap.windows = {"main"};
  cap.local = true;
  cap.allow = {"plugin:window|set_focus", "plugin:dialog|message"};
  using shell::core::plugin_allowed;
  EXPECT_TRUE(plugin_allowed(cap, "main", true, "plugin:window|set_focus"));
  EXPECT_FALSE(plugin_allowed(cap, "main", true, "plugin:window|set_size"));
  EXPECT_FALSE(plugin_allowed(cap, "call-1", true, "plugin:window|set_focus"));
  EXPECT_FALSE(plugin_allowed(cap, "main", false, "plugin:dialog|message"));
  EXPECT_EQ(shell::core::acl_denied_text("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

// Error texts keep 100 characters of the input and then an ellipsis, so a command name of a
// million characters doesn't come back in full.
TEST(Acl, TextsRepeatOnlyTheStartOfWhatThePageSent) {
  const std::string huge(1 << 20, 'x');
  const std::string start = std::string(100, 'x') + "\u2026";
  EXPECT_EQ(shell::core::not_found_text(huge), "Command " + start + " not found");
  EXPECT_EQ(shell::core::acl_denied_text(huge), "Command " + start + " not allowed by ACL");
  EXPECT_EQ(shell::core::url_denied_text("https://" + huge), "Not allowed to open url https://" + std::string(92, 'x') + "\u2026");
  // Short names are neither cut nor trimmed: the space in "me " and the one before "not" both
  // remain.
  EXPECT_EQ(shell::core::not_found_text("me "), "Command me  not found");
}

TEST(Acl, OpenerScope) {
  std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://example.org/a", true}, {"http://x", true},       {"mailto:a@b.c", true},
               {"tel:+123", true},               {"HTTPS://example.org", true},
               {"matrix:r/room:example.org", false}, {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},   {"", false},              {"httpx://example.org", false}};
  for (const auto& c : cases) EXPECT_EQ(shell::core::url_in_scope(scope, c.url), c.ok) << c.url;
  EXPECT_TRUE(shell::core::url_in_scope({"https://*.example.org/*"}, "https://a.example.org/x"));
  EXPECT_FALSE(shell::core::url_in_scope({"https://*.example.org/*"}, "https://a.example.com/x"));
}

// Both conditions have to hold: the page's origin must be the window's and the command must be one
// that call windows may use. Path, query and fragment of the page play no part, but a different
// port makes a different origin.
TEST(Acl, CallWindowsReachOnlyTheirCommandsFromTheirOrigin) {
  shell::CallWindowSpec spec;
  spec.label = "call-1";
  spec.origin = "https://call.example.org";
  using shell::core::call_window_allows;
  EXPECT_TRUE(call_window_allows(spec, "https://call.example.org/room/#/?widgetId=call-1", "widget_send"));
  EXPECT_FALSE(call_window_allows(spec, "https://call.example.org/", "send_message"));
  EXPECT_FALSE(call_window_allows(spec, "https://call.example.org/", "plugin:opener|open_url"));
  EXPECT_FALSE(call_window_allows(spec, "https://evil.example.org/", "widget_send"));
  EXPECT_FALSE(call_window_allows(spec, "https://call.example.org:444/", "widget_send"));
  spec.origin = "https://call.example.org/*";  // a pattern form is accepted too
  EXPECT_TRUE(call_window_allows(spec, "https://call.example.org/x", "widget_send"));
}

// Leaves one plugin out to show that options are independent. The last check looks for the handler
// name as a quoted string, which proves that its placeholder was filled in.
TEST(PageScript, HoldsThePluginsAsked) {
  auto s = shell::core::page_script({.events = true, .dialog = true, .notification = false, .opener = true});
  EXPECT_NE(s.find("window.confirm"), std::string::npos);
  EXPECT_EQ(s.find("window.Notification ="), std::string::npos);
  EXPECT_NE(s.find("plugin:opener|open_url"), std::string::npos);
  EXPECT_NE(s.find("handlers[\"velto\"]"), std::string::npos);
}

TEST(Config, ReadsTheGeneratedConfiguration) {
  auto c = shell::context_from_config(R"({
    "package": {"productName": "Velto", "version": "0.5.5", "identifier": "org.velto.Velto"},
    "mainWindow": {"label": "main", "title": "Velto", "width": 1180, "height": 780, "minWidth": 900,
                   "minHeight": 520, "center": true},
    "security": {"csp": "default-src 'self'"},
    "capability": {"windows": ["main"], "local": true, "allow": ["plugin:app|version"],
                   "openerScope": ["https://*"]}})");
  EXPECT_EQ(c.package.version, "0.5.5");
  EXPECT_EQ(c.main_window.min_width, 900);
  EXPECT_EQ(c.capability.allow.size(), 1u);
  // An incomplete configuration has to fail with shell::Error instead of yielding a half-filled
  // context.
  EXPECT_THROW(shell::context_from_config("{\"package\": {}}"), shell::Error);
}

}  // namespace
