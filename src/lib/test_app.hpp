/*
 * Stands in for the shell so that window, tray and event code can run without a desktop. Calls
 * made on the handle end up in public members that a test reads afterwards, or are ignored where
 * the override is empty. Emitted events arrive through the protected hook at the end, after the
 * base class has dealt with them.
 */
#pragma once
// A recording application handle for the tests of this folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace velto::testing {

class RecordingApp : public shell::AppHandle {
 public:
  RecordingApp() {
    context_.package.version = "0.5.5";
    context_.package.identifier = "org.velto.Velto";
  }
  const shell::Context& context() const override { return context_; }
  void exit(int code) override { exit_code = code; }
  // Looks only at whether the label is a key; the mapped bool is not consulted. Clearing the map
  // simulates a program without windows.
  bool has_window(const std::string& label) const override { return windows.count(label) != 0; }
  // The window operations share one list, so a test can check their order as well as their
  // presence.
  void show_window(const std::string& label) override { calls.push_back("show " + label); }
  void unminimize_window(const std::string& label) override { calls.push_back("unminimize " + label); }
  void focus_window(const std::string& label) override { calls.push_back("focus " + label); }
  void hide_window(const std::string& label) override { calls.push_back("hide " + label); }
  void close_window(const std::string& label) override { calls.push_back("close " + label); }
  void eval_script(const std::string&, std::string) override {}
  // The callback is dropped without being called, here and in the dialog and open_url overrides,
  // so code that waits for one of them would not continue.
  void create_call_window(shell::CallWindowSpec, shell::Done) override {}
  void on_window_event(const std::string&, shell::WindowEventHook) override {}
  void create_tray(shell::TraySpec spec) override { tray = std::move(spec); }
  bool tray_available() const override { return true; }
  void message_dialog(shell::MessageDialog, std::function<void(bool)>) override {}
  void open_dialog(shell::OpenDialog, std::function<void(std::optional<std::vector<std::string>>)>) override {}
  void save_dialog(shell::SaveDialog, std::function<void(std::optional<std::string>)>) override {}
  void open_url(std::string, shell::Done) override {}
  void open_path(std::filesystem::path path, shell::Done done) override {
    opened.push_back(path);
    // Reports success at once, before open_path returns.
    done(std::nullopt);
  }
  void notify(shell::Notification) override {}

  shell::Context context_;
  std::map<std::string, bool> windows{{"main", true}};
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  std::vector<std::filesystem::path> opened;
  // Empty until exit is called, which tells "no exit" apart from an exit with code 0.
  std::optional<int> exit_code;
  std::optional<shell::TraySpec> tray;

 protected:
  // The payload is already JSON text here, so a string is stored with its quotes.
  void emit_to_pages(std::string_view event, const std::string& payload_json) override {
    events.emplace_back(std::string(event), payload_json);
  }
};

}  // namespace velto::testing
