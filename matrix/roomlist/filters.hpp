#pragma once
// Room filters: small predicates over a room's record, combined with all_of / any_of / negate.
// A filter may look at other rooms through the lookup (the upgrade rule reads the successor).
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "matrix/store/state_store.hpp"

namespace matrix::roomlist {

// Finds another room's record by id (nullptr when the client does not know it).
using RoomLookup = std::function<const store::RoomInfo*(std::string_view room_id)>;
using Filter = std::function<bool(const store::RoomInfo& room, const RoomLookup& lookup)>;

Filter all_of(std::vector<Filter> filters);
Filter any_of(std::vector<Filter> filters);
Filter negate(Filter filter);

// The user's membership is one of these.
Filter membership_in(std::vector<store::Membership> states);
// Joined, invited or knocked: the rooms a list shows.
Filter joined_invited_or_knocked();
// Hides a room replaced by an upgrade once the user has followed it: a room whose successor the
// client knows is shown only while the user is joined to it and at most invited to (or knocking
// on) the successor.
Filter not_replaced();
Filter is_space();

}  // namespace matrix::roomlist
