#pragma once
// The "media" URI scheme handler the shell calls for every request of the page.
#include "shell/shell.hpp"

namespace velto {

// Returns at once: the answer is made by a detached task on the runtime, with the signed-in
// session's media client (404 while nobody is signed in).
void media_protocol_handler(shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder responder);

}  // namespace velto
