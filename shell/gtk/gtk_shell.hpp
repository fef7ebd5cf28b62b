#pragma once
// The GTK 3 + WebKitGTK shell. The page is served from velto://localhost/, media from
// media://localhost/<key>; pages reach the application through window.__veltoShell.
#include "shell/shell.hpp"

namespace shell::gtk {

// Builds the application from the builder and the context and runs the event loop on the calling
// (main) thread. Returns the exit code: the code given to AppHandle::exit, 0 when a later launch
// handed its arguments to the running instance, 101 when the setup hook failed or the application
// could not be built (the reason goes to standard error). Reads only "--automation" from argv,
// which lets WebKitWebDriver drive the main window.
int run(Builder builder, Context context, int argc, char** argv);

}  // namespace shell::gtk
