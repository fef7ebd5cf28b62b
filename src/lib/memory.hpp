#pragma once
// How the program's process holds memory, set once at start-up before any other thread runs.

namespace velto {

// Sync parses and applies large answers on whichever worker or blocking thread is free. glibc
// gives threads that allocate at the same time heap arenas of their own, and each arena keeps
// its own scattered free space: the long-lived records a sync leaves behind pinned pages in
// every arena. One heap holds them densest. Blocks from 128 KiB up (an answer's text, a page's
// room list) are mapped and unmapped on their own rather than widening the heap for a moment:
// the heap's extent then follows the small records alone. SQLite's page caches, over all the
// account's stores, are capped as well: a first sync writes every room once, and the caches
// would otherwise keep all of it.
void limit_process_memory();

// Gives the heap's free pages back to the system. A sync response of a large account is parsed
// into many small pieces and freed again; what it leaves free between the pieces still in use
// would otherwise stay resident.
void release_free_memory();

}  // namespace velto
