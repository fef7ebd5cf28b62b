#pragma once
// Changes to an ordered list, sent in batches from a live list (room list, spaces, a timeline) to
// its mirrors. A mirror that starts from the list's snapshot and applies every batch in order holds
// the same list. One header for every stream, so every mirror and every test applies them alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace matrix {

namespace list_change {
template <typename T>
struct Append {
  std::vector<T> values;
};
struct Clear {};
template <typename T>
struct PushFront {
  T value;
};
template <typename T>
struct PushBack {
  T value;
};
struct PopFront {};
struct PopBack {};
// Inserts so that the value takes `index`; an index equal to the length appends.
template <typename T>
struct Insert {
  std::size_t index = 0;
  T value;
};
template <typename T>
struct Set {
  std::size_t index = 0;
  T value;
};
struct Remove {
  std::size_t index = 0;
};
// Keeps the first `length` values; nothing happens when the list is not longer.
struct Truncate {
  std::size_t length = 0;
};
template <typename T>
struct Reset {
  std::vector<T> values;
};
}  // namespace list_change

template <typename T>
using ListChange =
    std::variant<list_change::Append<T>, list_change::Clear, list_change::PushFront<T>, list_change::PushBack<T>,
                 list_change::PopFront, list_change::PopBack, list_change::Insert<T>, list_change::Set<T>,
                 list_change::Remove, list_change::Truncate, list_change::Reset<T>>;

template <typename T>
using ListBatch = std::vector<ListChange<T>>;

// Applies one change. An index outside the list (which a mirror that saw every batch never gets)
// is ignored, except that an insert past the end appends.
template <typename T>
void apply_change(std::vector<T>& list, const ListChange<T>& change) {
  namespace lc = list_change;
  std::visit(
      [&list](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, lc::Append<T>>) {
          list.insert(list.end(), c.values.begin(), c.values.end());
        } else if constexpr (std::is_same_v<C, lc::Clear>) {
          list.clear();
        } else if constexpr (std::is_same_v<C, lc::PushFront<T>>) {
          list.insert(list.begin(), c.value);
        } else if constexpr (std::is_same_v<C, lc::PushBack<T>>) {
          list.push_back(c.value);
        } else if constexpr (std::is_same_v<C, lc::PopFront>) {
          if (!list.empty()) list.erase(list.begin());
        } else if constexpr (std::is_same_v<C, lc::PopBack>) {
          if (!list.empty()) list.pop_back();
        } else if constexpr (std::is_same_v<C, lc::Insert<T>>) {
          list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(c.index, list.size())), c.value);
        } else if constexpr (std::is_same_v<C, lc::Set<T>>) {
          if (c.index < list.size()) list[c.index] = c.value;
        } else if constexpr (std::is_same_v<C, lc::Remove>) {
          if (c.index < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(c.index));
        } else if constexpr (std::is_same_v<C, lc::Truncate>) {
          if (list.size() > c.length) list.resize(c.length);
        } else {
          list = c.values;
        }
      },
      change);
}

template <typename T>
void apply_changes(std::vector<T>& list, const ListBatch<T>& batch) {
  for (const auto& change : batch) apply_change(list, change);
}

// The batch that turns `before` into `after`, for lists whose values carry a unique key (an id).
// Values whose key is in both lists and that keep their relative order stay in place (replaced by
// a set when `same` says they differ); the others are removed and inserted. An empty `before`
// gives one append, an `after` that shares nothing with a non-empty `before` one reset.
template <typename T, typename Key, typename KeyOf, typename Same>
ListBatch<T> diff_lists(const std::vector<T>& before, const std::vector<T>& after, KeyOf key_of, Same same) {
  namespace lc = list_change;
  ListBatch<T> batch;
  if (before.empty()) {
    if (!after.empty()) batch.push_back(lc::Append<T>{after});
    return batch;
  }
  if (after.empty()) {
    batch.push_back(lc::Clear{});
    return batch;
  }
  std::unordered_map<Key, std::size_t> position_after;
  position_after.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) position_after.emplace(key_of(after[i]), i);

  // Old values that survive, with their new positions; keep the longest run in increasing order
  // (patience sorting), the rest move.
  std::vector<std::size_t> old_index, new_index;
  for (std::size_t i = 0; i < before.size(); ++i) {
    auto it = position_after.find(key_of(before[i]));
    if (it != position_after.end()) {
      old_index.push_back(i);
      new_index.push_back(it->second);
    }
  }
  if (old_index.empty()) {
    batch.push_back(lc::Reset<T>{after});
    return batch;
  }
  std::vector<std::size_t> tails, tail_at, parent(new_index.size(), SIZE_MAX);
  for (std::size_t k = 0; k < new_index.size(); ++k) {
    auto pos = static_cast<std::size_t>(
        std::lower_bound(tails.begin(), tails.end(), new_index[k]) - tails.begin());
    if (pos == tails.size()) {
      tails.push_back(new_index[k]);
      tail_at.push_back(k);
    } else {
      tails[pos] = new_index[k];
      tail_at[pos] = k;
    }
    if (pos > 0) parent[k] = tail_at[pos - 1];
  }
  std::vector<bool> keep_old(before.size(), false), kept_new(after.size(), false);
  for (std::size_t k = tail_at.back(); k != SIZE_MAX; k = parent[k]) {
    keep_old[old_index[k]] = true;
    kept_new[new_index[k]] = true;
  }

  // Removals from the back, so earlier indices stay valid.
  for (std::size_t i = before.size(); i-- > 0;)
    if (!keep_old[i]) batch.push_back(lc::Remove{i});
  // Insertions in ascending order of their final position; sets for kept values that changed.
  std::size_t old_cursor = 0;
  for (std::size_t j = 0; j < after.size(); ++j) {
    if (kept_new[j]) {
      while (!keep_old[old_cursor]) ++old_cursor;
      if (!same(before[old_cursor], after[j])) batch.push_back(lc::Set<T>{j, after[j]});
      ++old_cursor;
    } else {
      batch.push_back(lc::Insert<T>{j, after[j]});
    }
  }
  return batch;
}

}  // namespace matrix
