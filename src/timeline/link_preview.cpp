/*
 * Asks the homeserver about a link and reduces the answer to a small record for the page. The
 * command reads its argument, waits for the current client and then for the answer, and leaves the
 * shaping to link_preview_json, which can be tested without a server.
 */
#include "src/timeline/link_preview.hpp"

#include "matrix/media/requests.hpp"
#include "matrix/media/source.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/media/media_key.hpp"

namespace velto {

namespace {

// A value of the wrong type counts as absent: a title of 5 gives null.
nlohmann::ordered_json string_or_null(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json link_preview_json(const std::string& url, const nlohmann::json& answer) {
  nlohmann::ordered_json out;
  out["url"] = url;
  const bool object = answer.is_object();
  const auto empty = nlohmann::json::object();
  // An array or null answer is read as an object without keys, so every field but the url comes
  // out null.
  const auto& fields = object ? answer : empty;
  out["title"] = string_or_null(fields, "og:title");
  out["description"] = string_or_null(fields, "og:description");
  out["site"] = string_or_null(fields, "og:site_name");
  // Set first so that the key is present even when the check below refuses the image, as it does
  // for an https address.
  out["image"] = nullptr;
  if (auto image = fields.find("og:image"); image != fields.end() && image->is_string() &&
                                            matrix::media::is_valid_content_uri(image->get<std::string>()))
    out["image"] = register_media_source(matrix::media::MediaSource(image->get<std::string>()));
  return out;
}

runtime::awaitable<std::string> cmd_link_preview(std::shared_ptr<Engine> engine, CommandCall call) {
  auto url = read_string_arg(call.name, "url", call.payload);
  auto client = co_await current_client(*engine);
  auto answer = co_await matrix::media::fetch_url_preview(std::move(client), url);
  co_return result_json(link_preview_json(url, answer));
}

}  // namespace velto
