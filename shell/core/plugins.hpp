#pragma once
// The shell's own commands ("plugin:<plugin>|<command>") that pages call: app information, message
// and file dialogs, the URL opener, notifications and the caller's window. Their argument objects:
//   plugin:app|version, |name, |identifier             {}                       -> string
//   plugin:dialog|message   {message, title?, kind?: "info"|"warning"|"error", buttons?: "Ok"|"OkCancel"}
//                                                                              -> "Ok" | "Cancel"
//   plugin:dialog|open      {multiple?, directory?, title?, defaultPath?, filters?: [{name, extensions}]}
//                                                                              -> null | path | [paths]
//   plugin:dialog|save      {defaultPath?, title?, filters?}                  -> null | path
//   plugin:opener|open_url  {url}                                              -> null
//   plugin:notification|notify {options: {title, body?, sound?}} (or {title, body?}) -> null
//   plugin:notification|is_permission_granted                                  -> true
//   plugin:notification|request_permission, |permission_state                  -> "granted"
//   plugin:window|set_focus, |unminimize  {} (the calling window)             -> null
#include "shell/core/router.hpp"

namespace shell::core {

// Answers the invocation and returns true when the command is one of the shell's own and its
// plugin is registered; false otherwise (the caller answers "not found"). Main thread.
bool handle_plugin_command(AppHandle& app, const Builder& builder, const Caller& caller, Invoke& invoke);

}  // namespace shell::core
