#include "src/media/scheme_response.hpp"

#include "runtime/executor.hpp"

namespace velto {

boost::asio::awaitable<shell::SchemeResponse> to_scheme_response(MediaResponse response) {
  shell::SchemeResponse out;
  out.status = static_cast<int>(response.status);
  for (auto& [name, value] : response.headers) {
    if (name == "Content-Type") {
      out.content_type = std::move(value);
    } else {
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!response.body) co_return out;
  const auto& content = *response.body;
  if (content.cache_file() && !content.encrypted_on_disk()) {
    out.file = *content.cache_file();
  } else {
    auto bytes = co_await runtime::blocking([&content] { return content.read_all(); });
    out.body.assign(bytes.begin(), bytes.end());
  }
  co_return out;
}

}  // namespace velto
