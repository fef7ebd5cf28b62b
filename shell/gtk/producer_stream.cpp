#include "shell/gtk/producer_stream.hpp"

#include <gio/gunixinputstream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "runtime/log.hpp"

namespace shell::gtk {

// A stream WebKit reads on the main thread without blocking, fed by a thread of its own that pulls
// the producer. The two ends are a socket pair so a write after the page stopped reading fails with
// EPIPE instead of raising SIGPIPE; the sender stops on that, at the end, and when the producer throws
// (the page then sees the body cut short).
GInputStream* stream_from_producer(std::function<std::optional<std::string>()> producer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  GInputStream* stream = g_unix_input_stream_new(fds[0], TRUE);
  std::thread([fd = fds[1], producer = std::move(producer)] {
    try {
      while (auto chunk = producer()) {
        std::size_t at = 0;
        while (at < chunk->size()) {
          ssize_t sent = send(fd, chunk->data() + at, chunk->size() - at, MSG_NOSIGNAL);
          if (sent < 0 && errno == EINTR) continue;
          if (sent <= 0) {
            close(fd);
            return;
          }
          at += static_cast<std::size_t>(sent);
        }
      }
    } catch (const std::exception& e) {
      VLOG_WARN("velto_shell::gtk", "a streamed answer failed: {}", e.what());
    }
    close(fd);
  }).detach();
  return stream;
}

}  // namespace shell::gtk
