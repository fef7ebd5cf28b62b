#pragma once
// Routing of page invocations: the shell's own plugin commands under the capability, the
// application's commands through its invoke handler, and the allow-list of call windows.
#include "shell/shell.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace shell::core {

std::string not_found_text(std::string_view command);    // "Command <name> not found"
std::string acl_denied_text(std::string_view command);   // "Command <name> not allowed by ACL"
std::string url_denied_text(std::string_view url);       // "Not allowed to open url <url>"

// True when `url` matches one of the patterns, where '*' stands for any run of characters. The
// URL's scheme is compared without regard to case.
bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url);

// The capability check for a plugin command: listed, for a window the capability names, from the
// local page when the capability requires it.
bool plugin_allowed(const Capability& capability, std::string_view window, bool local_page, std::string_view command);

// Who is calling.
struct Caller {
  std::string label;     // window label
  std::string page_uri;  // the page's current address
  const CallWindowSpec* call = nullptr;  // set when the caller is a call window
};

// True when the page of the caller is the app's own origin.
bool is_local_page(std::string_view page_uri);

// Whether a call window's page may invoke `command` (listed for it and from its origin).
bool call_window_allows(const CallWindowSpec& spec, std::string_view page_uri, std::string_view command);

// Routes one invocation. It is answered here unless the application's handler takes it over.
// Main thread.
void route_invoke(AppHandle& app, const Builder& builder, const Caller& caller, Invoke invoke);

}  // namespace shell::core
