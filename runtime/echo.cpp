#include "runtime/echo.hpp"

namespace runtime {

std::string echo(std::string_view input, std::size_t limit) {
  if (input.size() <= limit) return std::string(input);
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the sequence that was cut.
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xc0) == 0x80) --end;
  std::string out(input.substr(0, end));
  out += "\u2026";
  return out;
}

}  // namespace runtime
