#pragma once
// A GInputStream fed chunk by chunk from a producer that may block, for answering a scheme request
// whose body is made while it is read.
#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace shell::gtk {

// Returns a new stream (the caller owns the reference), or nullptr when no socket pair can be made.
// The producer runs on a thread of its own until it ends, throws (the stream then ends early) or
// the stream is closed by its reader.
GInputStream* stream_from_producer(std::function<std::optional<std::string>()> producer);

}  // namespace shell::gtk
