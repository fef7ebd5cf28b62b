#pragma once
// How the program's process holds memory, set once at start-up before any other thread runs.

namespace velto {

// Sync parses and applies large answers on whichever worker or blocking thread is free. glibc
// gives threads that allocate at the same time their own heap arenas and keeps what is freed in
// each for reuse there, so every arena grew to the largest answer and the resident memory
// stayed far above what is in use; two arenas keep that close while threads rarely wait. SQLite's
// page caches, over all the account's stores, are capped as well: a first sync writes every room
// once, and the caches would otherwise keep all of it.
void limit_process_memory();

// Gives the heap's free pages back to the system. A sync response of a large account is parsed
// into many small pieces and freed again; what it leaves free between the pieces still in use
// would otherwise stay resident.
void release_free_memory();

}  // namespace velto
