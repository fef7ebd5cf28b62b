#pragma once
// The main window, the tray and the second-instance hand-over. All run on the main thread.
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace velto {

inline constexpr const char* main_window = "main";

// Brings the main window to the front: show, unminimise, focus. Nothing when there is none.
void show_main_window(shell::AppHandle& app);

// Tray menu: "open" shows the window; "quit" sets quit_flag and exits with code 0.
void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id);
// A left-button click, on its release, shows the window; every other tray event is ignored.
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);
// While quit_flag is clear, a close request on the main window hides it instead.
void on_window_event(shell::AppHandle& app, shell::WindowEvent& event);
// Shows the window and hands the first Matrix link among the later launch's arguments to the
// page as "open_link". The working directory is not used.
void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The tray of the program: id "main", tooltip "Velto", "Open Velto" / separator / "Quit Velto",
// no menu on left click.
shell::TraySpec tray_spec(const shell::Context& context);

// The event sink handed to code without the application handle; emission errors are dropped.
class EventSink {
 public:
  explicit EventSink(shell::AppHandle& app) : app_(&app) {}
  void emit_to_front_end(std::string_view event, const nlohmann::json& payload) const noexcept;

 private:
  shell::AppHandle* app_;
};

}  // namespace velto
