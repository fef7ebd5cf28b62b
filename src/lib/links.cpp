/*
 * Scans launch arguments in order with a byte-wise prefix test and copies out the first that
 * passes.
 */
#include "src/lib/links.hpp"

namespace velto {

bool is_matrix_link(std::string_view text) {
  return text.starts_with("matrix:") || text.starts_with(permalink_prefix);
}

std::optional<std::string> choose_link(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (is_matrix_link(arg)) return arg;
  }
  return std::nullopt;
}

}  // namespace velto
