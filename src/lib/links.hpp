#pragma once
// Which argument of a second launch is a Matrix link to hand to the running instance.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The beginning of every Matrix permalink.
inline constexpr std::string_view permalink_prefix = "https://matrix.to/#/";

// A Matrix link begins with "matrix:" or with the permalink prefix (byte for byte, case-sensitive).
// A web address that only mentions a permalink further on is not one: it would let any link name
// a user or room the app then acts on. The page applies the same rule (testdata/matrix_links.json).
bool is_matrix_link(std::string_view text);

// The first argument that is a Matrix link, or nothing.
std::optional<std::string> choose_link(const std::vector<std::string>& args);

}  // namespace velto
