#pragma once
// TEMPORARY stand-in until the shell's interface lands: the application handle and the few shell
// services the engine and the inline commands use.
#include <filesystem>
#include <optional>
#include <string>

namespace velto {

struct AppHandle {};

// The per-user application data directory ($XDG_DATA_HOME/org.velto.Velto), or nullopt.
std::optional<std::filesystem::path> app_data_dir(const AppHandle& app);
// Shows a folder in the file manager or opens a file with its program; throws on failure.
void open_path(const AppHandle& app, const std::string& path);

}  // namespace velto
