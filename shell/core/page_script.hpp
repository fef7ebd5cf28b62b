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

// Script that delivers an event to the page's listeners (`payload_json` is JSON text).
std::string event_script(std::string_view event, std::string_view payload_json);

// Script that delivers a drag-and-drop notification ({type, paths?, position?} as JSON text).
std::string drag_drop_script(std::string_view event_json);

}  // namespace shell::core
