#pragma once
// Event names: Unicode letters and digits and the characters '-', '/', ':' and '_'. An event
// whose name breaks the rule is dropped without a trace (no error reaches the caller).
#include <string_view>

namespace velto {

bool valid_event_name(std::string_view name);

}  // namespace velto
