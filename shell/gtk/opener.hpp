#pragma once
// Opening links, files and folders with the desktop's own programs. Main thread; `done` is called
// once, on the main thread, with nothing on success or the failure's text.
#include <gio/gio.h>

#include <string>

#include "shell/shell.hpp"

namespace shell::gtk {

// Opens `uri` with the default handler of its scheme or file type.
void launch_uri(const std::string& uri, Done done);

// Shows the folder at `file_uri` in the file manager through its D-Bus service on `bus`; when there
// is no bus (null) or the service fails, opens the folder with its default handler instead.
void show_folder(GDBusConnection* bus, const std::string& file_uri, Done done);

}  // namespace shell::gtk
