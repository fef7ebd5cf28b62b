#pragma once
// Room sorters: a chain of comparators over keys computed once per room change, so sorting a list
// of a thousand rooms compares numbers and short strings only.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace matrix::roomlist {

// What the sorters compare, kept with each room and recomputed when its record changes.
struct SortKeys {
  std::string_view room_id;  // the id in the record the keys were made from, which outlives them
  std::uint64_t recency = 0;  // time of the room's newest event
  std::string name;           // the display name, case-folded
};

using Comparator = std::function<std::weak_ordering(const SortKeys&, const SortKeys&)>;

// Newest activity first.
Comparator by_recency();
// By display name, ignoring case.
Comparator by_name();
// The first comparator that tells two rooms apart decides; the room id settles any tie, so the
// order is total and the same on every run.
Comparator chain(std::vector<Comparator> comparators);
// Latest activity first, then name.
Comparator activity_then_name();

// A name as `by_name` compares it (ASCII letters folded to lower case).
std::string fold_case(std::string_view name);

}  // namespace matrix::roomlist
