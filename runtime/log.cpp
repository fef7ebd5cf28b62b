#include "runtime/log.hpp"

#include <cstdio>

namespace runtime::log {

bool enabled(Level level, std::string_view) noexcept { return level >= Level::warn; }

void write(Level level, std::string_view target, std::string_view message) noexcept {
  static constexpr const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  std::fprintf(stderr, "%s %.*s: %.*s\n", names[static_cast<int>(level)], static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace runtime::log
