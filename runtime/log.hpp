#pragma once
// The logging facility every layer writes through: records carry a level and a target (a module
// path such as "velto_desktop_lib::core" or "matrix::crypto"); the application installs the
// filter and the writer once at start-up. Until then records at WARN and above go to stderr.
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace runtime::log {

enum class Level { trace, debug, info, warn, error };

// True when a record of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one record whose message is already formatted. Safe from any thread.
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <typename... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace runtime::log

#define VLOG_TRACE(target, ...) ::runtime::log::record(::runtime::log::Level::trace, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) ::runtime::log::record(::runtime::log::Level::debug, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) ::runtime::log::record(::runtime::log::Level::info, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) ::runtime::log::record(::runtime::log::Level::warn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) ::runtime::log::record(::runtime::log::Level::error, target, __VA_ARGS__)
