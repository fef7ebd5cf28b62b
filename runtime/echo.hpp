#pragma once
// Input from outside that an error text repeats (a command name, an argument's value) is cut short
// first, so a caller cannot make the answer as large as whatever it sent.
#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr std::size_t kEchoLimit = 100;

// `input` unchanged when it holds at most `limit` bytes; otherwise its first bytes up to `limit`,
// cut before a UTF-8 sequence that would not fit whole, followed by "…".
std::string echo(std::string_view input, std::size_t limit = kEchoLimit);

}  // namespace runtime
