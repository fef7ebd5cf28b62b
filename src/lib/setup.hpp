#pragma once
// Start-up of the program: the setup hook, the shell context and the whole assembly.
#include "shell/shell.hpp"

namespace velto {

// The setup hook: log, the managed Engine, the tray. Throws to end the start.
void setup_app(shell::AppHandle& app);

// The builder with everything the program registers: the plugins (single instance first), the
// setup hook, the window-event hook and the invoke handler.
shell::Builder assemble_builder();

// The shell context from the embedded front end: configuration, asset provider, window icon.
shell::Context shell_build_context();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Exits the
// process with code 101 when the thread cannot be created or the build fails.
shell::Context build_context_on_large_stack();

}  // namespace velto
