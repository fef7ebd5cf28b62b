/*
 * Adapts core::MxcUri, which reports a bad URI by throwing, to a bool result, copying both parts
 * into strings that do not depend on the input text.
 */
#include "matrix/media/source.hpp"

#include "matrix/core/ids.hpp"

namespace matrix::media {

bool parse_content_uri(std::string_view text, ContentUri& out) {
  try {
    const auto uri = core::MxcUri::parse(text);
    out.server_name = std::string(uri.server_name());
    out.media_id = std::string(uri.media_id());
    return true;
  } catch (const core::IdError&) {
    return false;
  }
}

bool is_valid_content_uri(std::string_view text) {
  ContentUri ignored;
  return parse_content_uri(text, ignored);
}

}  // namespace matrix::media
