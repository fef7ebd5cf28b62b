# Precompiled third-party headers (VELTO_PCH=ON): each module library precompiles the Asio, Beast
# and nlohmann::json headers it uses once, and its test executables reuse them. Off by default:
# the saving is a fraction of each file's compile time (code generation for the coroutine and
# Beast templates costs far more than parsing), while a precompiled header holds the path of its
# build folder, so the compiler cache no longer shares objects between work trees and clones, and
# each one takes 150 to 300 MB.
option(VELTO_PCH "Precompile the heaviest third-party headers" OFF)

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

if(VELTO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without a timestamp in it, a rebuilt but equal precompiled header keeps the compiler cache's hits.
  add_compile_options(-Xclang -fno-pch-timestamp)
endif()
