/*
 * Runs the start-up steps in order: the memory limits come before the context's thread, and the
 * event loop takes over the finished builder and context.
 */
#include "src/lib/run.hpp"

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/software_drawing.hpp"
#include "src/lib/memory.hpp"
#include "src/lib/setup.hpp"

namespace velto {

int run(int argc, char** argv) {
  shell::gtk::use_software_drawing();
  limit_process_memory();
  shell::Builder builder = assemble_builder();
  shell::Context context = build_context_on_large_stack();
  return shell::gtk::run(std::move(builder), std::move(context), argc, argv);
}

}  // namespace velto
