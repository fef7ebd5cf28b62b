#include "shell/gtk/software_drawing.hpp"

#include <array>
#include <cstdlib>

namespace shell::gtk {
namespace {

struct Switch {
  const char* name;
  const char* value;
  bool ours = false;  // set here, not by the user
};

std::array<Switch, 3> switches{{
    // GTK 3 probes GLX when it opens the display, for GL areas we never make.
    {"GDK_GL", "disable"},
    // WebKit asks EGL which buffers the page could share with the window for composited drawing;
    // the page is never composited, so it draws into shared memory either way.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    // WebKit asks EGL for the GPU's render node, to hand it to the page for GPU buffers. With
    // drawing in software the page uses none: naming no device (a name no device has) spares the
    // question, and the page then runs as it does on a machine without a GPU.
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "none"},
}};

}  // namespace

void use_software_drawing() {
  for (auto& s : switches) {
    if (std::getenv(s.name)) continue;
    ::setenv(s.name, s.value, 0);
    s.ours = true;
  }
}

void leave_out_software_drawing(GAppLaunchContext* context) {
  for (const auto& s : switches) {
    if (s.ours) g_app_launch_context_unsetenv(context, s.name);
  }
}

}  // namespace shell::gtk
