#pragma once
// Hands a media answer to the shell: plain content from the media cache is streamed from its file;
// an encrypted attachment (ciphertext on disk) and content held in memory go as the body.
#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "src/media/load_media.hpp"

namespace velto {

boost::asio::awaitable<shell::SchemeResponse> to_scheme_response(MediaResponse response);

}  // namespace velto
