#pragma once
// The page is drawn in software (see the hardware acceleration policy in gtk_shell.cpp). Left to
// themselves, GTK and WebKit's UI side still open OpenGL at start-up to learn what the graphics
// device could do, which loads the GL driver (without a GPU, Mesa's software rasteriser and its
// LLVM compiler, about 30 MB) into the main process for nothing.

#include <gio/gio.h>

namespace shell::gtk {

// Tells GTK and WebKit, through their environment switches, to leave OpenGL alone in this process
// and in the page's processes, which inherit the environment. A switch the user has set already
// is kept. Call first thing in main(), before GTK starts and before any other thread runs.
void use_software_drawing();

// Takes the switches use_software_drawing set itself (not those the user had set) out of the
// environment of a program launched through `context`: a video player or browser opened from
// here draws as it would on its own.
void leave_out_software_drawing(GAppLaunchContext* context);

}  // namespace shell::gtk
