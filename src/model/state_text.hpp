#pragma once
// The one-line sentences shown for membership, profile, room-state and call items.
#include <optional>
#include <string>
#include <string_view>

#include "matrix/timeline/item.hpp"

namespace velto {

// The sentence for a state-like item, given the sender's name (display name, else user id); none
// when the item gets no line (then it gets no record either). Message-like contents give none.
std::optional<std::string> state_item_text(const matrix::timeline::TimelineItemContent& content,
                                           std::string_view sender_name);

}  // namespace velto
