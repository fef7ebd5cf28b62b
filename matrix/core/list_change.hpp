#pragma once
// Changes to an ordered list, delivered in batches: the one vocabulary every live list of the
// library (room list, joined spaces, a space's children, timelines) speaks to its mirrors.
// A mirror that applies every batch it receives, in order, to its copy holds the source's list.
//
// Positions refer to the list after the changes before them in the same batch. Applying is
// tolerant: a change whose position lies outside the list is ignored (an insert past the end
// appends), so a mirror never crashes on a batch that does not fit it.
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace matrix::list {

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
template <typename T>
struct Insert {
  std::size_t index;
  T value;
};
template <typename T>
struct Set {
  std::size_t index;
  T value;
};
struct Remove {
  std::size_t index;
};
struct Truncate {
  std::size_t length;
};
template <typename T>
struct Reset {
  std::vector<T> values;
};

template <typename T>
using Change = std::variant<Append<T>, Clear, PushFront<T>, PushBack<T>, PopFront, PopBack, Insert<T>, Set<T>, Remove,
                            Truncate, Reset<T>>;

template <typename T>
using Batch = std::vector<Change<T>>;

// Applies one change to `list`, turning each value the change brings into an element with
// `make` (for mirrors that keep something built from the value, such as a record). `make` is
// called only for values that end up in the list (not for a set past the end).
template <typename T, typename U, typename Make>
void apply_change(std::vector<U>& list, const Change<T>& change, Make&& make) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Append<T>>) {
          for (const T& v : c.values) list.push_back(make(v));
        } else if constexpr (std::is_same_v<C, Clear>) {
          list.clear();
        } else if constexpr (std::is_same_v<C, PushFront<T>>) {
          list.insert(list.begin(), make(c.value));
        } else if constexpr (std::is_same_v<C, PushBack<T>>) {
          list.push_back(make(c.value));
        } else if constexpr (std::is_same_v<C, PopFront>) {
          if (!list.empty()) list.erase(list.begin());
        } else if constexpr (std::is_same_v<C, PopBack>) {
          if (!list.empty()) list.pop_back();
        } else if constexpr (std::is_same_v<C, Insert<T>>) {
          list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(c.index, list.size())), make(c.value));
        } else if constexpr (std::is_same_v<C, Set<T>>) {
          if (c.index < list.size()) list[c.index] = make(c.value);
        } else if constexpr (std::is_same_v<C, Remove>) {
          if (c.index < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(c.index));
        } else if constexpr (std::is_same_v<C, Truncate>) {
          if (c.length < list.size()) list.resize(c.length);
        } else if constexpr (std::is_same_v<C, Reset<T>>) {
          list.clear();
          for (const T& v : c.values) list.push_back(make(v));
        }
      },
      change);
}

template <typename T, typename U, typename Make>
void apply_changes(std::vector<U>& list, const Batch<T>& batch, Make&& make) {
  for (const Change<T>& change : batch) apply_change(list, change, make);
}

template <typename T>
void apply_changes(std::vector<T>& list, const Batch<T>& batch) {
  apply_changes(list, batch, [](const T& v) { return v; });
}

// The batch that turns `before` into `after` (lists of distinct keys): removals of what left or
// moved, insertions of what arrived or moved, and a `Set` for every key that stayed in place but
// is in `changed` (its record shows something new). Keys that keep their relative order stay
// where they are (the longest run of them is kept), so one room rising to the top costs one
// remove and one insert. Empty when nothing differs.
template <typename T, typename Changed>
Batch<T> diff(const std::vector<T>& before, const std::vector<T>& after, const Changed& changed) {
  Batch<T> out;
  if (before.empty()) {
    if (!after.empty()) out.push_back(Append<T>{after});
    return out;
  }
  if (after.empty()) {
    out.push_back(Clear{});
    return out;
  }
  // Position of each key in `after`.
  std::vector<std::pair<T, std::size_t>> index;
  index.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) index.emplace_back(after[i], i);
  std::sort(index.begin(), index.end());
  auto position_in_after = [&](const T& key) -> std::ptrdiff_t {
    auto it = std::lower_bound(index.begin(), index.end(), key, [](const auto& e, const T& k) { return e.first < k; });
    return it != index.end() && it->first == key ? static_cast<std::ptrdiff_t>(it->second) : -1;
  };

  // The longest run of `before` whose positions in `after` increase stays put (patience sorting).
  std::vector<std::ptrdiff_t> pos(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) pos[i] = position_in_after(before[i]);
  std::vector<std::size_t> tails, prev(before.size(), static_cast<std::size_t>(-1));
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (pos[i] < 0) continue;
    auto it = std::lower_bound(tails.begin(), tails.end(), pos[i],
                               [&](std::size_t t, std::ptrdiff_t p) { return pos[t] < p; });
    if (it != tails.begin()) prev[i] = *(it - 1);
    if (it == tails.end())
      tails.push_back(i);
    else
      *it = i;
  }
  std::vector<bool> stays(before.size(), false);
  for (std::size_t i = tails.empty() ? static_cast<std::size_t>(-1) : tails.back(); i != static_cast<std::size_t>(-1);
       i = prev[i])
    stays[i] = true;

  // Remove from the back, so earlier positions stay valid.
  std::vector<T> current;
  current.reserve(before.size());
  for (std::size_t i = before.size(); i-- > 0;)
    if (!stays[i]) out.push_back(Remove{i});
  for (std::size_t i = 0; i < before.size(); ++i)
    if (stays[i]) current.push_back(before[i]);
  // Then insert what is missing, front to back; what stayed is already in `after`'s order.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < current.size() && current[i] == after[i]) {
      if (changed(after[i])) out.push_back(Set<T>{i, after[i]});
      continue;
    }
    current.insert(current.begin() + static_cast<std::ptrdiff_t>(i), after[i]);
    out.push_back(Insert<T>{i, after[i]});
  }
  // A batch longer than the list itself says less than starting over.
  if (out.size() > after.size()) {
    out.clear();
    out.push_back(Reset<T>{after});
  }
  return out;
}

// The same batch with every value turned into another type (a room id into its record, ...).
template <typename T, typename U, typename Map>
Batch<U> map_batch(const Batch<T>& batch, Map&& map) {
  Batch<U> out;
  out.reserve(batch.size());
  for (const Change<T>& change : batch) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          auto all = [&](const std::vector<T>& values) {
            std::vector<U> mapped;
            mapped.reserve(values.size());
            for (const T& v : values) mapped.push_back(map(v));
            return mapped;
          };
          if constexpr (std::is_same_v<C, Append<T>>) out.push_back(Append<U>{all(c.values)});
          else if constexpr (std::is_same_v<C, PushFront<T>>) out.push_back(PushFront<U>{map(c.value)});
          else if constexpr (std::is_same_v<C, PushBack<T>>) out.push_back(PushBack<U>{map(c.value)});
          else if constexpr (std::is_same_v<C, Insert<T>>) out.push_back(Insert<U>{c.index, map(c.value)});
          else if constexpr (std::is_same_v<C, Set<T>>) out.push_back(Set<U>{c.index, map(c.value)});
          else if constexpr (std::is_same_v<C, Reset<T>>) out.push_back(Reset<U>{all(c.values)});
          else out.push_back(c);  // changes that carry no value
        },
        change);
  }
  return out;
}

}  // namespace matrix::list
