#pragma once
// Markdown of message bodies to the HTML of "formatted_body": CommonMark with the table and
// strikethrough extensions, every line break kept as a hard break.
#include <optional>
#include <string>
#include <string_view>

namespace matrix::room {

// The HTML of `text`, or nullopt when the text holds no Markdown (it parses as one paragraph of
// plain text and line breaks that reproduce it exactly) or renders to nothing. A single
// paragraph is written without its <p> element, so inline formatting stays inline. Raw HTML in
// the text is not passed through (the renderer's safe mode).
std::optional<std::string> render_markdown(std::string_view text);

}  // namespace matrix::room
