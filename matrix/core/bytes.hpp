#pragma once
// The library's one byte type: owned bytes and a read-only view of them. Keys, ciphertexts,
// stored blobs and downloaded media all use these.
#include <cstdint>
#include <span>
#include <vector>

namespace matrix {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace matrix
