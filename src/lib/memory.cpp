#include "src/lib/memory.hpp"

#include <malloc.h>

namespace velto {

namespace {
constexpr int heap_arenas = 2;
}  // namespace

void limit_process_memory() { mallopt(M_ARENA_MAX, heap_arenas); }

}  // namespace velto
