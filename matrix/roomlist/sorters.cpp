/*
 * Builds the comparators that order rooms, as closures that can be nested in one another and share
 * no mutable state.
 */
#include "matrix/roomlist/sorters.hpp"

namespace matrix::roomlist {

Comparator by_recency() {
  // The operands are swapped: for recency 200 against 100 it compares 100 with 200, which gives
  // less, so the newer room comes first.
  return [](const SortKeys& a, const SortKeys& b) { return b.recency <=> a.recency; };
}

Comparator by_name() {
  return [](const SortKeys& a, const SortKeys& b) { return a.name <=> b.name; };
}

Comparator chain(std::vector<Comparator> comparators) {
  return [comparators = std::move(comparators)](const SortKeys& a, const SortKeys& b) -> std::weak_ordering {
    for (const Comparator& c : comparators)
      if (auto order = c(a, b); order != 0) return order;
    return a.room_id <=> b.room_id;
  };
}

Comparator activity_then_name() { return chain({by_recency(), by_name()}); }

std::string fold_case(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace matrix::roomlist
