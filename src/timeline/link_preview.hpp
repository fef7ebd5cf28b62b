#pragma once
// Link previews: the homeserver fetches the page and answers with its Open Graph metadata; the
// page gets the title, description, site name and image (as a media key) of one link.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

// The record of `url` from the server's answer body (null when it had none): "url", "title",
// "description", "site", "image", every key present, absent values null. The image is kept only
// when it is a content URI, and is then registered for the "media" scheme.
nlohmann::ordered_json link_preview_json(const std::string& url, const nlohmann::json& answer);

boost::asio::awaitable<std::string> cmd_link_preview(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
