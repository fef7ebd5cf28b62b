#pragma once
// The pure step between the network and the stores: a sliding-sync response goes in, store
// writes and a SyncChanges come out. No I/O other than the stores, so recorded responses test it.
#include <string_view>

#include "matrix/store/event_cache_store.hpp"
#include "matrix/store/state_store.hpp"
#include "matrix/sync/response.hpp"

namespace matrix::sync {

// Names of the sync positions in the state store.
inline constexpr std::string_view pos_key = "sync.pos";
inline constexpr std::string_view to_device_since_key = "sync.to_device_since";

// Writes the response into the stores: rooms, state (members included), invites' stripped
// state, timelines, account data, receipts, typing, counts, and the new positions. The event
// cache is written first and the state store (with the positions) in one transaction after it,
// so a failure leaves the stored position where it was and the same response can be applied again.
SyncChanges apply_sync_response(const SyncResponse& response, std::string_view own_user_id,
                                store::StateStore& state, store::EventCacheStore& events);

}  // namespace matrix::sync
