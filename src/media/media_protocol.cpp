/*
 * Answers page requests for media without blocking the caller. The handler takes the engine from
 * the app state and spawns a detached coroutine, which finds the signed-in client, loads the
 * media, converts the result for the shell and responds. Exceptions caught on the way become a
 * 404.
 */
#include "src/media/media_protocol.hpp"

#include "matrix/client.hpp"
#include "matrix/media/client.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/media/load_media.hpp"
#include "src/media/scheme_response.hpp"

namespace velto {
namespace {

shell::SchemeResponse not_found() {
  shell::SchemeResponse response;
  response.status = 404;
  return response;
}

// Parameters are taken by value so that the coroutine frame owns them across suspensions.
boost::asio::awaitable<void> answer(std::shared_ptr<Engine> engine, std::string url, shell::SchemeResponder responder) {
  shell::SchemeResponse out = not_found();
  try {
    // The client is held until the answer is made: the media client lives on it.
    std::shared_ptr<matrix::Client> client;
    try {
      client = co_await current_client(*engine);
    } catch (const std::exception&) {
      // Nobody signed in: 404.
    }
    auto media = client ? matrix::media::media_client(*client) : nullptr;
    out = co_await to_scheme_response(co_await answer_media_request(std::move(media), std::move(url)));
  } catch (const std::exception&) {
    out = not_found();
  }
  // Sits after both try blocks, so success and caught failures share one response call.
  responder.respond(std::move(out));
}

}  // namespace

void media_protocol_handler(shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
  auto engine = app.state<Engine>();
  if (!engine) {
    responder.respond(not_found());
    return;
  }
  // The lambda is mutable because its captures are moved on into the coroutine.
  runtime::spawn([engine = std::move(engine), url = std::move(request.uri), responder]() mutable {
    return answer(std::move(engine), std::move(url), std::move(responder));
  }).detach();
}

}  // namespace velto
