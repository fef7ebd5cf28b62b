/*
 * Decides whether an event name is acceptable by walking its code points and sorting them with
 * GLib's Unicode classes.
 */
#include "src/lib/events.hpp"

#include <glib.h>

namespace velto {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Has to precede the loop, because GLib's decoding functions are defined only for valid UTF-8.
  // The length is passed since a view need not end in a null byte.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    p = g_utf8_next_char(p);
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    // Combining marks fall to the default: é as one code point passes, but e followed by U+0301 is
    // refused.
    switch (g_unichar_type(c)) {
      case G_UNICODE_UPPERCASE_LETTER:
      case G_UNICODE_LOWERCASE_LETTER:
      case G_UNICODE_TITLECASE_LETTER:
      case G_UNICODE_MODIFIER_LETTER:
      case G_UNICODE_OTHER_LETTER:
      case G_UNICODE_DECIMAL_NUMBER:
      case G_UNICODE_LETTER_NUMBER:
      case G_UNICODE_OTHER_NUMBER:
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace velto
