/*
 * Decides for each page call who may answer it, and sends the refusals itself. route_invoke first
 * separates call windows, which are held to their own command list and origin, from the other
 * windows. For those, the command's prefix chooses between the shell's commands, checked against
 * the capability, and the application's, which need the local page. The checks are plain functions
 * of their arguments and keep nothing between calls.
 */
#include "shell/core/router.hpp"

#include "shell/core/assets.hpp"
#include "shell/core/plugins.hpp"
#include "runtime/echo.hpp"

#include <algorithm>
#include <cctype>

namespace shell::core {

// These texts repeat what the page sent: only its start, however long it was.
std::string not_found_text(std::string_view command) { return "Command " + runtime::echo(command) + " not found"; }
std::string acl_denied_text(std::string_view command) {
  return "Command " + runtime::echo(command) + " not allowed by ACL";
}
std::string url_denied_text(std::string_view url) { return "Not allowed to open url " + runtime::echo(url); }

namespace {
// Remembering one star is enough, since an earlier one has already matched as short a run as it
// can. '*' also crosses '/' and '.', and letters are compared with regard to case.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative '*' matching with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The star takes in one more character and the rest is tried again: "a*c" on "abcc" reaches
      // the first c, finds text left over, comes back here and ends on the second.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}
}  // namespace

bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url) {
  std::string normalized(url);
  auto colon = normalized.find(':');
  if (colon != std::string::npos)
    std::transform(normalized.begin(), normalized.begin() + static_cast<long>(colon), normalized.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, normalized); });
}

bool plugin_allowed(const Capability& capability, std::string_view window, bool local_page, std::string_view command) {
  if (capability.local && !local_page) return false;
  bool window_ok = std::any_of(capability.windows.begin(), capability.windows.end(),
                               [&](const std::string& w) { return glob_match(w, window); });
  if (!window_ok) return false;
  // Unlike window labels, commands are compared whole: a '*' in the allow list has no special
  // meaning.
  return std::find(capability.allow.begin(), capability.allow.end(), command) != capability.allow.end();
}

bool is_local_page(std::string_view page_uri) { return uri_origin(page_uri) == kAppOrigin; }

bool call_window_allows(const CallWindowSpec& spec, std::string_view page_uri, std::string_view command) {
  if (std::find(spec.allowed_commands.begin(), spec.allowed_commands.end(), command) == spec.allowed_commands.end())
    return false;
  std::string want = spec.origin;
  if (want.size() >= 2 && want.compare(want.size() - 2, 2, "/*") == 0) want.resize(want.size() - 2);
  auto origin = uri_origin(page_uri);
  // Without the empty test, two addresses that both lack an origin would count as equal.
  return !origin.empty() && origin == uri_origin(want + "/");
}

void route_invoke(AppHandle& app, const Builder& builder, const Caller& caller, Invoke invoke) {
  // Both are copied first, because invoke may be moved into the handler and a refusal still needs
  // them.
  const std::string command = invoke.command;
  Responder responder = invoke.responder;

  if (caller.call) {
    // A call window reaches only its allow-listed application commands, nothing of the shell.
    if (!call_window_allows(*caller.call, caller.page_uri, command)) {
      responder.reject(acl_denied_text(command));
      return;
    }
    if (!builder.invoke || !builder.invoke(std::move(invoke))) responder.reject(not_found_text(command));
    return;
  }

  const bool local = is_local_page(caller.page_uri);
  if (command.rfind("plugin:", 0) == 0) {
    if (!plugin_allowed(app.context().capability, caller.label, local, command)) {
      responder.reject(acl_denied_text(command));
      return;
    }
    if (!handle_plugin_command(app, builder, caller, invoke)) responder.reject(not_found_text(command));
    return;
  }
  // The application's commands are for its own page only.
  if (!local) {
    responder.reject(acl_denied_text(command));
    return;
  }
  if (!builder.invoke || !builder.invoke(std::move(invoke))) {
    if (!responder.answered()) responder.reject(not_found_text(command));
  }
}

}  // namespace shell::core
