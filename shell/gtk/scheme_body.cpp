/*
 * Turns a scheme response into a GIO stream with a length, or into an error code and text. A file
 * takes precedence over a producer, and a producer over the in-memory bytes. The asynchronous
 * entry point does this on the blocking pool, then moves the response and the opened body together
 * to the main loop.
 */
#include "shell/gtk/scheme_body.hpp"

#include <boost/asio/post.hpp>

#include <filesystem>

#include "runtime/executor.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/producer_stream.hpp"

namespace shell::gtk {

SchemeBody open_scheme_body(SchemeResponse& r) {
  SchemeBody body;
  if (r.file) {
    auto file = GRef<GFile>::adopt(g_file_new_for_path(r.file->c_str()));
    GError* error = nullptr;
    GFileInputStream* in = g_file_read(file.get(), nullptr, &error);
    if (!in) {
      // The code is read as a GIOErrorEnum, so a number from another error domain is replaced by
      // the general failure.
      body.error_code = error && error->domain == G_IO_ERROR ? error->code : G_IO_ERROR_FAILED;
      body.error_text = detail::gerror_text(error);
      return body;
    }
    body.stream = GRef<GInputStream>::adopt(G_INPUT_STREAM(in));
    std::error_code ec;
    auto size = std::filesystem::file_size(*r.file, ec);
    // A size that can't be read only makes the length unknown; the stream already opened is still
    // used.
    body.length = ec ? -1 : static_cast<gint64>(size);
  } else if (r.stream) {
    body.stream = GRef<GInputStream>::adopt(stream_from_producer(std::move(r.stream)));
    if (!body.stream) {
      body.error_code = G_IO_ERROR_FAILED;
      body.error_text = "couldn't open a stream";
      return body;
    }
    body.length = r.stream_length ? static_cast<gint64>(*r.stream_length) : -1;
  } else {
    // g_bytes_new copies the data, so the stream doesn't depend on the response, which is moved on
    // afterwards.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    body.stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    body.length = static_cast<gint64>(r.body.size());
  }
  return body;
}

void prepare_scheme_answer(SchemeResponse response, std::function<void(SchemeResponse, SchemeBody)> done) {
  boost::asio::post(runtime::blocking_pool(), [response = std::move(response), done = std::move(done)]() mutable {
    SchemeBody body = open_scheme_body(response);
    detail::post_main([response = std::move(response), body = std::move(body), done = std::move(done)]() mutable {
      done(std::move(response), std::move(body));
    });
  });
}

}  // namespace shell::gtk
