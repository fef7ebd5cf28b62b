/*
 * Chooses a log directory, prepares the file in it and installs the process's logger, falling back
 * at each step instead of failing the start.
 */
#include "src/lib/logging.hpp"

#include "runtime/log.hpp"

namespace velto {

std::filesystem::path log_directory(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) return *data_dir / "logs";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path("/tmp") : tmp) / "velto-logs";
}

std::filesystem::path init_logging(const std::optional<std::filesystem::path>& data_dir, std::string_view version) {
  namespace log = runtime::log;
  auto dir = log_directory(data_dir);
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  auto file = dir / "velto.log";
  // Runs before the sink is opened, so an oversized file is deleted first and not while the logger
  // is writing to it.
  log::remove_oversized_log(file.string());

  auto filter = log::Filter::from_environment();
  auto sink = log::open_file_sink(file.string());
  if (!sink) sink = log::stdout_sink();
  log::install(std::make_unique<log::Logger>(std::move(filter), std::move(sink)));

  VLOG_INFO(log_target, "Velto {} starting", version);
  return file;
}

}  // namespace velto
