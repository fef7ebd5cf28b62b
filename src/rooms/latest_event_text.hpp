#pragma once
// The one-line text of a room's latest event, as the room list previews it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "matrix/timeline/item.hpp"

namespace velto {

// The item content of a message-like event (as sync delivered it), for the preview: messages by
// their type, stickers, polls, calls, redacted and undecryptable messages. Nullopt for anything a
// preview does not show.
std::optional<matrix::timeline::TimelineItemContent> preview_content(const nlohmann::json& event);

// item_preview_text of preview_content.
std::optional<std::string> latest_event_text(const nlohmann::json& event);

}  // namespace velto
