#include "src/lib/links.hpp"

namespace velto {

std::optional<std::string> choose_link(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.starts_with("matrix:") || arg.find(permalink_pattern) != std::string::npos) return arg;
  }
  return std::nullopt;
}

}  // namespace velto
