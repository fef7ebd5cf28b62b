#pragma once

namespace velto {

// The whole start of the program, on the main thread: assembles the shell, builds its context on
// a thread of its own and runs the event loop. Returns the exit code when the loop ends.
int run(int argc, char** argv);

}  // namespace velto
