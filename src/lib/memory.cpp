#include "src/lib/memory.hpp"

#include <malloc.h>

#include "matrix/store/sqlite.hpp"

namespace velto {

namespace {
constexpr int heap_arenas = 2;
constexpr long long sqlite_cache_bytes = 4LL * 1024 * 1024;
}  // namespace

void limit_process_memory() {
  mallopt(M_ARENA_MAX, heap_arenas);
  matrix::store::limit_sqlite_memory(sqlite_cache_bytes);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace velto
