#include "src/lib/memory.hpp"

#include <malloc.h>

#include "matrix/store/sqlite.hpp"

namespace velto {

namespace {
constexpr int heap_arenas = 1;
// glibc's default threshold starts here but rises to the largest block freed so far, after
// which every answer's buffers come from the heap; setting it keeps it fixed.
constexpr int mapped_block_bytes = 128 * 1024;
constexpr long long sqlite_cache_bytes = 4LL * 1024 * 1024;
}  // namespace

void limit_process_memory() {
  mallopt(M_ARENA_MAX, heap_arenas);
  mallopt(M_MMAP_THRESHOLD, mapped_block_bytes);
  matrix::store::limit_sqlite_memory(sqlite_cache_bytes);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace velto
