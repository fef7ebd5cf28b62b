#pragma once
// The step between the network and the stores: a sliding-sync response goes in, store writes and
// a SyncChanges come out. It first works out in memory what the response changes (from the
// response and the cached room records), then writes that in one transaction per store and
// updates the room cache from the same records, so nothing it writes is read back.
#include <string_view>

#include "matrix/store/event_cache_store.hpp"
#include "matrix/store/state_store.hpp"
#include "matrix/sync/response.hpp"
#include "matrix/sync/room_cache.hpp"

namespace matrix::sync {

// Names of the sync positions in the state store.
inline constexpr std::string_view pos_key = "sync.pos";
inline constexpr std::string_view to_device_since_key = "sync.to_device_since";

// Writes the response into the stores: rooms, state (members included), invites' stripped
// state, timelines, account data, receipts, typing, counts, and the new positions. The event
// cache is written first and the state store (with the positions) in one transaction after it,
// so a failure leaves the stored position where it was and the same response can be applied
// again. `cache` must hold what the state store holds; it is updated once the write succeeded.
SyncChanges apply_sync_response(const SyncResponse& response, std::string_view own_user_id, RoomCache& cache,
                                store::StateStore& state, store::EventCacheStore& events);
// The same for a response the caller is done with: its timeline events are moved into the
// changes instead of copied (the rest of it stays as it was).
SyncChanges apply_sync_response(SyncResponse&& response, std::string_view own_user_id, RoomCache& cache,
                                store::StateStore& state, store::EventCacheStore& events);

// The same with a cache loaded from the state store for this one call (tests, one-off tools).
SyncChanges apply_sync_response(const SyncResponse& response, std::string_view own_user_id,
                                store::StateStore& state, store::EventCacheStore& events);

}  // namespace matrix::sync
