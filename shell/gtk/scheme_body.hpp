#pragma once
// The body of a scheme answer as WebKit takes it. A cached file is opened on the blocking pool, never
// on the main thread: opening may wait for a slow or busy disk, and the whole window would wait too.
#include <gio/gio.h>

#include <functional>
#include <string>

#include "shell/gtk/gobject_ref.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

struct SchemeBody {
  GRef<GInputStream> stream;  // empty when the body could not be opened
  gint64 length = -1;         // -1 when unknown
  int error_code = 0;         // a GIOErrorEnum, with error_text, when there is no stream
  std::string error_text;
};

// Opens the body of `response`: its file, its producer or its bytes. Blocking for a file.
SchemeBody open_scheme_body(SchemeResponse& response);

// Opens the body on the blocking pool, then hands the response and its body to `done` on the main
// loop. Callable from any thread.
void prepare_scheme_answer(SchemeResponse response, std::function<void(SchemeResponse, SchemeBody)> done);

}  // namespace shell::gtk
