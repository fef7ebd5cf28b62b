# Precompiled third-party headers. Parsing Asio, Beast and nlohmann::json takes most of the time
# of a translation unit that includes them, so each module library precompiles the set it uses
# once and its test executables reuse that. VELTO_PCH=OFF builds without (to check that every
# file includes what it uses).
option(VELTO_PCH "Precompile the heaviest third-party headers" ON)

# Everything that runs on the Asio runtime.
set(velto_pch_runtime
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <fmt/format.h> <spdlog/spdlog.h>
  <functional> <map> <memory> <optional> <string> <string_view> <vector>)
# Plus JSON, for everything that speaks to the server or the page.
set(velto_pch_json ${velto_pch_runtime} <nlohmann/json.hpp>)
# Plus the HTTP and TLS stack, for the Matrix library.
set(velto_pch_networking ${velto_pch_json}
  <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl.hpp>)
