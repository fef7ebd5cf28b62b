/*
 * Handles what reaches the program from outside the page: tray clicks, close requests and later
 * launches. Most of them lead to show_main_window; quitting is tied to the close handler through
 * the shared quit_flag, which decides whether closing hides the window or lets it go.
 */
#include "src/lib/window.hpp"

#include "src/lib/flags.hpp"
#include "src/lib/links.hpp"

namespace velto {

void show_main_window(shell::AppHandle& app) {
  if (!app.has_window(main_window)) return;
  app.show_window(main_window);
  app.unminimize_window(main_window);
  app.focus_window(main_window);
}

void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    // Set before the exit is requested, so that a close request arriving during shutdown is not
    // turned into a hide.
    quit_flag.store(true);
    app.exit(0);
  }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
      event.state == shell::ButtonState::up)
    show_main_window(app);
}

void on_window_event(shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEvent::Kind::close_requested || event.label() != main_window) return;
  if (quit_flag.load()) return;
  event.prevent_close();
  app.hide_window(main_window);
}

void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string) {
  show_main_window(app);
  // Does not depend on a window being there: the link is emitted even when show_main_window did
  // nothing.
  if (auto link = choose_link(args)) EventSink(app).emit_to_front_end("open_link", *link);
}

shell::TraySpec tray_spec(const shell::Context& context) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Velto";
  // The ids must match the strings on_tray_menu_event compares; an unmatched id is silently
  // ignored.
  spec.menu = {shell::TrayMenuItem::item("open", "Open Velto"), shell::TrayMenuItem::separator_item(),
               shell::TrayMenuItem::item("quit", "Quit Velto")};
  spec.menu_on_left_click = false;
  spec.icon_png = context.window_icon_png;
  spec.on_menu = on_tray_menu_event;
  spec.on_icon_event = on_tray_icon_event;
  return spec;
}

void EventSink::emit_to_front_end(std::string_view event, const nlohmann::json& payload) const noexcept {
  // The function is noexcept, so an exception escaping from emit would terminate the process.
  try {
    app_->emit(event, payload);
  } catch (...) {
    // Emission failures are not reported.
  }
}

}  // namespace velto
