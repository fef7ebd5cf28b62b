/*
 * Finds embedded files by binary search in the generated table and decompresses them on request,
 * into a new string each time.
 */
#include "frontend/assets.hpp"

#include <algorithm>
#include <stdexcept>

#include <zstd.h>

#include "frontend/assets_table.hpp"

namespace assets {

std::span<const Asset> all() { return {table::entries, table::entry_count}; }

const Asset* find(std::string_view path) {
  auto list = all();
  auto it = std::lower_bound(list.begin(), list.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound stops at the first path not less than the request: "/index.htm" may land on
  // "/index.html", so equality is still checked.
  if (it == list.end() || it->path != path) return nullptr;
  return &*it;
}

std::string decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), asset.data, asset.size);
  if (ZSTD_isError(n))
    throw std::runtime_error("embedded asset " + std::string(asset.path) +
                             " is damaged: " + ZSTD_getErrorName(n));
  // A frame can decode without error and still be shorter than recorded.
  if (n != asset.original_size)
    throw std::runtime_error("embedded asset " + std::string(asset.path) + " has the wrong size");
  return out;
}

std::string_view global_script_hash() { return table::script_hash; }

std::string_view shell_config_json() { return table::shell_config; }

}  // namespace assets
