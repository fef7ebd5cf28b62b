#pragma once
// One-line texts for messages and timeline items (room list, reply and thread previews, search
// hits, notifications), and the plain text of an HTML message body.
#include <optional>
#include <string>
#include <string_view>

#include "matrix/timeline/item.hpp"

namespace velto {

inline constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";

// The plain text of a message: its HTML body (when the format is HTML) with the reply fallback
// removed, tags dropped (block tags become one space), the basic entities decoded and white space
// trimmed; the plain body unchanged when there is no HTML body or it gives nothing.
std::string html_to_plain_text(std::string_view body, const std::optional<matrix::timeline::FormattedBody>& formatted);

// The one-line text of a message, by its message type.
std::string message_preview_text(const matrix::timeline::MessageType& message);

// The one-line text of a timeline item's content, or none for contents without one (state
// changes, unknown events).
std::optional<std::string> item_preview_text(const matrix::timeline::TimelineItemContent& content);

}  // namespace velto
