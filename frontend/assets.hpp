#pragma once

// The front end and the shell configuration, embedded in the executable at build time.
// Each file of the built page is stored zstd-compressed; lookups need no allocation.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct Asset {
  std::string_view path;          // request path, e.g. "/index.html", "/assets/index-<hash>.js"
  std::string_view content_type;  // the Content-Type to serve it with
  const unsigned char* data;      // zstd frame
  std::size_t size;               // compressed size
  std::size_t original_size;      // size after decompression
};

// Every embedded file, sorted by path.
std::span<const Asset> all();

// Exact lookup of a request path ("/index.html"); nullptr when absent. No fallback rules here:
// the shell applies its own ("" -> "/index.html", path + ".html", ...).
const Asset* find(std::string_view path);

// The file's original bytes. Throws std::runtime_error when the stored frame is damaged.
std::string decompress(const Asset& asset);

// "'sha256-<base64>'" of the page's module script, for the script-src of served HTML pages.
std::string_view global_script_hash();

// The text of the shell configuration (package, main window, content security policy, capability).
std::string_view shell_config_json();

}  // namespace assets
