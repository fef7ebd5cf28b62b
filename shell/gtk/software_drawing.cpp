#include "shell/gtk/software_drawing.hpp"

#include <cstdlib>

namespace shell::gtk {

void use_software_drawing() {
  // GTK 3 probes GLX when it opens the display, for GL areas we never make.
  ::setenv("GDK_GL", "disable", 0);
  // WebKit asks EGL which buffers the page could share with the window for composited drawing;
  // the page is never composited, so it draws into shared memory either way.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // WebKit asks EGL for the GPU's render node, to hand it to the page for GPU buffers. With
  // drawing in software the page uses none: naming no device (a name no device has) spares the
  // question, and the page then runs as it does on a machine without a GPU.
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "none", 0);
}

}  // namespace shell::gtk
