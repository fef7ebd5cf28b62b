/*
 * Builds room predicates as closures that own their arguments, so a filter can outlive the call
 * that made it; the combinators hand the same room and lookup down to the filters they hold.
 */
#include "matrix/roomlist/filters.hpp"

#include <algorithm>

namespace matrix::roomlist {

using store::Membership;

// An empty list accepts every room; evaluation stops at the first filter that refuses.
Filter all_of(std::vector<Filter> filters) {
  return [filters = std::move(filters)](const store::RoomInfo& r, const RoomLookup& l) {
    return std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(r, l); });
  };
}

// An empty list refuses every room, the reverse of all_of.
Filter any_of(std::vector<Filter> filters) {
  return [filters = std::move(filters)](const store::RoomInfo& r, const RoomLookup& l) {
    return std::any_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(r, l); });
  };
}

Filter negate(Filter filter) {
  return [filter = std::move(filter)](const store::RoomInfo& r, const RoomLookup& l) { return !filter(r, l); };
}

Filter membership_in(std::vector<Membership> states) {
  return [states = std::move(states)](const store::RoomInfo& r, const RoomLookup&) {
    return std::find(states.begin(), states.end(), r.membership) != states.end();
  };
}

Filter joined_invited_or_knocked() {
  return membership_in({Membership::joined, Membership::invited, Membership::knocked});
}

Filter not_replaced() {
  return [](const store::RoomInfo& r, const RoomLookup& lookup) {
    if (!r.successor) return true;
    const store::RoomInfo* successor = lookup(*r.successor);
    // An unknown successor cannot be listed instead, so the old room stays.
    if (!successor) return true;
    if (r.membership != Membership::joined) return false;
    // Joined here and invited to the successor gives true; with the successor left or banned it
    // gives false.
    return successor->membership == Membership::invited || successor->membership == Membership::knocked;
  };
}

Filter is_space() {
  return [](const store::RoomInfo& r, const RoomLookup&) { return r.room_type == "m.space"; };
}

}  // namespace matrix::roomlist
