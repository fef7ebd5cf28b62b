#pragma once
// The logging facility every layer writes through: records carry a level and a target (a module
// path such as "velto_desktop_lib::core" or "matrix::crypto"), a message and optional name=value
// fields. The application installs the filter and the writer once at start-up; until then
// records at WARN and above go to stderr.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::log {

enum class Level { trace, debug, info, warn, error };

// One extra field of a record, written after the message as name=value.
struct Field {
  std::string_view name;
  std::string value;
};

// True when a record of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one record whose message is already formatted. Safe from any thread.
void write(Level level, std::string_view target, std::string_view message) noexcept;
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) noexcept;

template <typename... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// A record with fields: VLOG_FIELDS(Level::warn, target, {{"device", id}}, "message").
inline void record_fields(Level level, std::string_view target, std::initializer_list<Field> fields,
                          std::string_view message) {
  if (enabled(level, target)) write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// ---- Filter -------------------------------------------------------------------------------------

// The filter used when the environment names none: warnings for everything, debug for the
// program's own modules and the device-verification module, info for the encryption module.
inline constexpr std::string_view default_filter =
    "warn,velto_desktop_lib=debug,matrix::crypto::verification=debug,matrix::crypto=info";

// The environment variable whose value replaces the default filter.
inline constexpr const char* filter_variable = "VELTO_LOG";

// A comma-separated list of directives: "level" (the default for every target), "target=level"
// or "target" (everything of that target). Levels: trace, debug, info, warn, error, off (any
// case). A record's target matches a directive when it begins with the directive's target; the
// longest matching target decides, the bare level otherwise; without one, nothing passes.
class Filter {
 public:
  // Every directive must parse; the first failure is returned as text in `error`.
  static std::optional<Filter> parse_strict(std::string_view text, std::string* error = nullptr);
  // Directives that do not parse are skipped; each is reported to `report` (name and reason).
  static Filter parse_lenient(std::string_view text,
                              void (*report)(std::string_view directive, std::string_view reason) = nullptr);
  // The filter from `VELTO_LOG` when set and entirely valid, the default filter otherwise.
  static Filter from_environment();

  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;  // empty: the bare default
    int max;             // most verbose level that passes; -1 for off
  };
  static std::optional<Directive> parse_directive(std::string_view text, std::string* error);
  std::vector<Directive> directives_;
};

// ---- Line format --------------------------------------------------------------------------------

// The five-character level: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level) noexcept;

// Writes control characters escaped, so text from outside can neither drive a terminal nor start a
// line that looks like a record of its own: newline and carriage return as "\n" and "\r", the other
// C0 controls (tab excepted) and DEL as "\xNN", the code points U+0080 to U+009F as "\u{NN}".
// Everything else passes unchanged.
std::string escape_controls(std::string_view text);

// "2026-01-02T03:04:05.123456Z  INFO target: message name=value\n" (time in UTC, microseconds).
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour = false);

// ---- Writers and installation -------------------------------------------------------------------

// Where formatted lines go. `write_line` is called under the logger's mutex, one whole line each.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) noexcept = 0;
  virtual bool colour() const noexcept { return false; }
};

// Appends to a file opened with O_APPEND | O_CREAT (other processes may still use the file).
// Returns nullptr when the file cannot be opened.
std::unique_ptr<Sink> open_file_sink(const std::string& path);
// Standard output; colour codes unless NO_COLOR is set to a non-empty value.
std::unique_ptr<Sink> stdout_sink();

// A filter and a writer; each record's line is written whole while the mutex is held.
class Logger {
 public:
  Logger(Filter filter, std::unique_ptr<Sink> sink) : filter_(std::move(filter)), sink_(std::move(sink)) {}
  bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) noexcept;

 private:
  Filter filter_;
  std::mutex mutex_;
  std::unique_ptr<Sink> sink_;
};

// Installs the process-wide logger. Returns false (and drops `logger`) when one is installed.
bool install(std::unique_ptr<Logger> logger) noexcept;

// ---- Log file -----------------------------------------------------------------------------------

// A log file larger than this is deleted at start-up; one of exactly this size is appended to.
inline constexpr std::uintmax_t max_log_file_size = 5 * 1024 * 1024;

// Deletes `path` when it is larger than max_log_file_size. Every failure is ignored. Returns
// true when the file was deleted.
bool remove_oversized_log(const std::string& path) noexcept;

}  // namespace runtime::log

#define VLOG_TRACE(target, ...) ::runtime::log::record(::runtime::log::Level::trace, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) ::runtime::log::record(::runtime::log::Level::debug, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) ::runtime::log::record(::runtime::log::Level::info, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) ::runtime::log::record(::runtime::log::Level::warn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) ::runtime::log::record(::runtime::log::Level::error, target, __VA_ARGS__)
