#pragma once
// Start-up of the log: directory, file, the 5 MiB rule, the filter and the writer.
#include <filesystem>
#include <optional>
#include <string_view>

namespace velto {

// The application target of log records; modules append "::<module>".
inline constexpr std::string_view log_target = "velto_desktop_lib";

// `data_dir`/"logs", or the temporary directory's "velto-logs" when the data directory could not
// be resolved.
std::filesystem::path log_directory(const std::optional<std::filesystem::path>& data_dir);

// Creates the log directory, deletes an oversized log file, installs the filter (VELTO_LOG or the
// default) with the file writer (standard output when the file cannot be opened) and writes the
// start-up line "Velto <version> starting". Never fails; returns the log file's path.
std::filesystem::path init_logging(const std::optional<std::filesystem::path>& data_dir, std::string_view version);

}  // namespace velto
