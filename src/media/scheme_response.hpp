#pragma once
// Hands a media answer to the shell: plain content from the media cache is streamed from its file;
// an encrypted attachment (ciphertext on disk) is checked against its hash, then decrypted chunk by
// chunk as the shell pulls it; content held in memory goes as the body. Throws matrix::Error when
// the cache file cannot be read or does not match its hash.
#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "src/media/load_media.hpp"

namespace velto {

boost::asio::awaitable<shell::SchemeResponse> to_scheme_response(MediaResponse response);

}  // namespace velto
