#pragma once
// Which argument of a second launch is a Matrix link to hand to the running instance.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The permalink host followed by "/#/"; the scheme in front of it is not part of the pattern.
inline constexpr std::string_view permalink_pattern = "matrix.to/#/";

// The first argument that begins with "matrix:" or contains the permalink pattern anywhere
// (byte for byte, case-sensitive), or nothing.
std::optional<std::string> choose_link(const std::vector<std::string>& args);

}  // namespace velto
