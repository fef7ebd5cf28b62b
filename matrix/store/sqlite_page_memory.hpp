#pragma once
// Where SQLite's page caches keep their pages.
//
// A first sync fills the page caches of every store with a few megabytes of pages while it parses
// and keeps many small records on the same heap. Once the caches are let go, the freed pages
// would leave holes between the records that stay, and pages of the heap that hold a single
// small record stay resident. So pages come from a region of their own: slots of one page each,
// handed out again as they are freed, whose memory goes back to the system once free. Every
// other SQLite allocation still comes from the heap.

#include <cstddef>

namespace matrix::store {

// Makes SQLite allocate its page-cache pages from the region. Call it before SQLite is first
// used (or after sqlite3_shutdown); later calls do nothing.
void use_own_page_memory();

// Gives the memory of every free slot back to the system; slots in use are left as they are.
// Cheap when nothing is free; safe while connections are in use on other threads.
void release_free_page_memory();

// How many slots hold a page now (for tests).
std::size_t pages_in_own_memory();

}  // namespace matrix::store
