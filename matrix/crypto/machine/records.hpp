#pragma once
// The machine's state as separate records, so a change is saved by writing only what it touched.
// A record is addressed by collection, group and id (an Olm session: "olm_sessions", the peer's
// key, the session id); its text carries those names too, because the store keeps only keyed
// hashes of them.
#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace matrix::crypto {

struct RecordKey {
  std::string collection;
  std::string group;
  std::string id;
  auto operator<=>(const RecordKey&) const = default;
};

// Records to write (with their new text) or to remove (no text), as one transaction.
struct StateChanges {
  std::map<RecordKey, std::optional<std::string>> records;

  bool empty() const { return records.empty(); }
  std::size_t size() const { return records.size(); }
};

// Every stored record of the machine, by collection, as read back from the store.
using StoredRecords = std::map<std::string, std::vector<std::string>>;

// The (group, id) of one collection's records changed since they were last taken.
class ChangedRecords {
 public:
  void mark(std::string group, std::string id) { keys_.emplace(std::move(group), std::move(id)); }
  std::set<std::pair<std::string, std::string>> take() { return std::exchange(keys_, {}); }

 private:
  std::set<std::pair<std::string, std::string>> keys_;
};

}  // namespace matrix::crypto
