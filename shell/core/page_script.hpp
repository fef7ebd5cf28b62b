#pragma once
// The scripts the shell injects into pages before their own scripts run.
#include <string>
#include <string_view>

namespace shell::core {

// The name of the script message handler pages post invocations to
// (window.webkit.messageHandlers.<name>). Each window has its own.
inline constexpr std::string_view kBridgeHandler = "velto";

struct PageScriptOptions {
  bool events = true;        // listen() and drag-and-drop (main window)
  bool dialog = false;       // alert / confirm replacements
  bool notification = false;  // window.Notification replacement
  bool opener = false;       // external-link click rule
};

// Defines window.__veltoShell { invoke, listen, convertFileSrc, onDragDrop } and, per option, the
// plugin replacements. Messages to the handler are JSON text: {"cmd": name, "args": value} or
// {"cmd": name, "bytes": base64}; replies are JSON text {"ok": true, "value": v} or
// {"ok": false, "error": e}.
std::string page_script(const PageScriptOptions& options);

// The body of a function that delivers an event to the page's listeners, called with the
// arguments `event` (the name) and `payload` (JSON text). The payload travels as data and is
// parsed by the page: a script with the payload written into its source would be compiled anew
// for every event, and a list of a thousand rooms compiles into megabytes the page keeps.
inline constexpr std::string_view kEventFunctionBody =
    "if (window.__veltoShell) window.__veltoShell.__emit(event, JSON.parse(payload));";

// Script that delivers a drag-and-drop notification ({type, paths?, position?} as JSON text).
std::string drag_drop_script(std::string_view event_json);

}  // namespace shell::core
