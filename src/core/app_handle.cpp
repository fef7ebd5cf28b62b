/*
 * Finds the per-user data directory through GLib and opens local paths with the desktop's default
 * handler as file URIs, turning GLib failures into exceptions.
 */
#include "src/core/app_handle.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace velto {

std::optional<std::filesystem::path> app_data_dir(const AppHandle&) {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') return std::nullopt;
  return std::filesystem::path(base) / "org.velto.Velto";
}

void open_path(const AppHandle&, const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
  if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    // Copy the message before freeing the error that owns it; g_free accepts a null uri.
    std::string text = error ? error->message : "cannot open " + path;
    g_clear_error(&error);
    g_free(uri);
    throw std::runtime_error(text);
  }
  g_free(uri);
}

}  // namespace velto
