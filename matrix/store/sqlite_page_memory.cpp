#include "matrix/store/sqlite_page_memory.hpp"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace matrix::store {

namespace {

// Address space only: a slot's memory is touched when it is first handed out. A full region
// (far beyond what the process-wide cache limit lets the caches hold) falls back to the heap.
constexpr std::size_t region_slots = 4096;

// The slots for pages of one size. A page-cache entry is one page plus SQLite's header for it.
class PageRegion {
 public:
  explicit PageRegion(std::size_t page_bytes) : page_bytes_(page_bytes) {}

  bool init() {
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header <= 0) return false;
    slot_bytes_ = (page_bytes_ + static_cast<std::size_t>(header) + 15) & ~std::size_t{15};
    void* base = mmap(nullptr, slot_bytes_ * region_slots, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    base_ = static_cast<char*>(base);
    // Reserved once, so handing out and taking back slots never allocates.
    free_.reserve(region_slots);
    return true;
  }
  void undo_init() {
    munmap(base_, slot_bytes_ * region_slots);
    base_ = nullptr;
  }
  bool ready() const { return base_ != nullptr; }

  bool fits(std::size_t n) const { return n > page_bytes_ && n <= slot_bytes_; }
  bool owns(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return base_ && c >= base_ && c < base_ + slot_bytes_ * region_slots;
  }
  std::size_t slot_bytes() const { return slot_bytes_; }

  // A free slot, or nullptr when the region is full.
  void* take() {
    std::lock_guard lock(mutex_);
    std::size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else if (fresh_ < region_slots) {
      index = fresh_++;
    } else {
      return nullptr;
    }
    ++in_use_;
    return base_ + index * slot_bytes_;
  }

  void give_back(void* p) {
    const auto index = static_cast<std::uint32_t>((static_cast<char*>(p) - base_) / slot_bytes_);
    std::lock_guard lock(mutex_);
    free_.push_back(index);
    --in_use_;
  }

  void release_free() {
    std::lock_guard lock(mutex_);
    if (in_use_ == 0) {
      if (fresh_ > 0) discard(base_, base_ + fresh_ * slot_bytes_);
      free_.clear();
      fresh_ = 0;
      return;
    }
    if (free_.empty()) return;
    // Highest first, so the lowest free slot is handed out next and the slots in use stay
    // together at the start of the region.
    std::sort(free_.begin(), free_.end(), std::greater<>());
    std::size_t end = free_.size();
    while (end > 0) {
      // One run of neighbouring free slots: free_[run, end) from high to low.
      std::size_t run = end - 1;
      while (run > 0 && free_[run - 1] == free_[run] + 1) --run;
      discard(base_ + std::size_t{free_[end - 1]} * slot_bytes_, base_ + (std::size_t{free_[run]} + 1) * slot_bytes_);
      end = run;
    }
  }

  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

 private:
  // Returns the memory pages wholly inside [from, to); a page shared with a slot in use stays.
  static void discard(char* from, char* to) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }

  const std::size_t page_bytes_;
  char* base_ = nullptr;
  std::size_t slot_bytes_ = 0;
  mutable std::mutex mutex_;
  std::size_t fresh_ = 0;             // slots from here on were never handed out since the region was emptied
  std::vector<std::uint32_t> free_;  // handed out before and free now
  std::size_t in_use_ = 0;
};

// The page sizes of the stores: SQLite's default, which stores made before keep, and that of
// new stores (Database). Pages of other sizes come from the heap.
PageRegion regions[] = {PageRegion(4096), PageRegion(16384)};

PageRegion* region_fitting(std::size_t bytes) {
  for (PageRegion& r : regions)
    if (r.fits(bytes)) return &r;
  return nullptr;
}

PageRegion* region_owning(const void* p) {
  for (PageRegion& r : regions)
    if (r.owns(p)) return &r;
  return nullptr;
}

void* sqlite_malloc(int n) {
  const auto bytes = static_cast<std::size_t>(n);
  if (PageRegion* r = region_fitting(bytes))
    if (void* slot = r->take()) return slot;
  return std::malloc(bytes);
}

void sqlite_free(void* p) {
  if (PageRegion* r = region_owning(p))
    r->give_back(p);
  else
    std::free(p);
}

int sqlite_size(void* p) {
  const PageRegion* r = region_owning(p);
  return static_cast<int>(r ? r->slot_bytes() : malloc_usable_size(p));
}

void* sqlite_realloc(void* p, int n) {
  const auto bytes = static_cast<std::size_t>(n);
  PageRegion* owner = region_owning(p);
  PageRegion* fitting = region_fitting(bytes);
  if (owner && owner == fitting) return p;
  if (!owner && !fitting) return std::realloc(p, bytes);
  void* moved = sqlite_malloc(n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(static_cast<std::size_t>(sqlite_size(p)), bytes));
  sqlite_free(p);
  return moved;
}

int sqlite_roundup(int n) {
  const auto bytes = static_cast<std::size_t>(n);
  const PageRegion* r = region_fitting(bytes);
  return static_cast<int>(r ? r->slot_bytes() : (bytes + 7) & ~std::size_t{7});
}

int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

}  // namespace

void use_own_page_memory() {
  if (regions[0].ready()) return;
  for (PageRegion& r : regions)
    if (!r.init()) {
      for (PageRegion& made : regions)
        if (made.ready()) made.undo_init();
      return;
    }
  static const sqlite3_mem_methods methods{sqlite_malloc,  sqlite_free, sqlite_realloc,  sqlite_size,
                                           sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};
  // Refused once SQLite is initialised: it keeps the allocator it has.
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK)
    for (PageRegion& r : regions) r.undo_init();
}

void release_free_page_memory() {
  for (PageRegion& r : regions)
    if (r.ready()) r.release_free();
}

std::size_t pages_in_own_memory() {
  std::size_t pages = 0;
  for (const PageRegion& r : regions)
    if (r.ready()) pages += r.in_use();
  return pages;
}

}  // namespace matrix::store
