/*
 * Sends one notification and turns a failure into text. Each call asks the service what it can
 * read, prepares the title and body to suit, and shows the result; between calls only the
 * library's initialisation is kept.
 */
#include "shell/gtk/desktop_notification.hpp"

#include <libnotify/notify.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "shell/gtk/gobject_ref.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace shell::gtk {
namespace {

std::string escaped(const std::string& text) {
  // The length is passed because the text is not taken to end at a null; the result is a new
  // string that must be freed.
  gchar* out = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result = out ? out : "";
  g_free(out);
  return result;
}

// Asked every time: the service may have been replaced since the last notification.
bool service_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  // The caller owns the list and its strings, so both are freed.
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

NotificationText notification_text(const Notification& n, bool service_reads_markup) {
  if (!service_reads_markup) return {n.title, n.body};
  return {escaped(n.title), escaped(n.body)};
}

std::optional<std::string> show_desktop_notification(const std::string& app_name, const Notification& n) {
  static std::once_flag init;
  // Only the first call's app_name reaches libnotify; threads arriving meanwhile wait until this
  // is done.
  std::call_once(init, [&] { notify_init(app_name.c_str()); });
  const NotificationText text = notification_text(n, service_reads_markup());
  auto note = GRef<NotifyNotification>::adopt(notify_notification_new(text.summary.c_str(), text.body.c_str(), nullptr));
  if (n.sound)
    notify_notification_set_hint_string(note.get(), "sound-name", "message-new-instant");
  else
    notify_notification_set_hint(note.get(), "suppress-sound", g_variant_new_boolean(TRUE));
  GError* error = nullptr;
  if (notify_notification_show(note.get(), &error)) return std::nullopt;
  // gerror_text also frees the error.
  return detail::gerror_text(error);
}

}  // namespace shell::gtk
