#pragma once
// The account's room state: one record per known room, the rooms' state events (members
// included), the stripped state of invites, account data (global and per room), read receipts,
// the sync positions, and the rooms' typing users (kept in memory only: typing is momentary).
// Every value is encrypted; rooms, event types, state keys and users are stored as keyed hashes.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/store/database.hpp"
#include "matrix/store/kv_table.hpp"

namespace matrix::store {

enum class Membership { joined, left, invited, knocked, banned };

const char* to_string(Membership m);
// "join", "leave", "invite", "knock", "ban" as in m.room.member events; nullopt for anything else.
std::optional<Membership> membership_from_event_value(std::string_view v);

struct Hero {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;

  bool operator==(const Hero&) const = default;
};

// The room's newest event that a room list shows as its preview, with its sender's name as the
// room's member state gave it when the event arrived.
struct LatestEvent {
  std::string event_id;
  std::string sender;
  std::optional<std::string> sender_name;
  std::uint64_t ts = 0;
  // What the preview reads of the event (see preview_event) as JSON text: its type and content as
  // sync delivered them, an edit's new content applied. Every room keeps one, and held as text
  // it takes a fraction of the memory its parsed tree would.
  std::string event_text;

  // The event above, parsed (null when there is none).
  nlohmann::json event() const;

  bool operator==(const LatestEvent&) const = default;
};

// A child of a space (m.space.child) or a parent of a room (m.space.parent) with its via servers.
struct SpaceLink {
  std::string room_id;
  std::vector<std::string> via;
  std::optional<std::string> order;  // m.space.child "order", for sorting a space's children

  bool operator==(const SpaceLink&) const = default;
};

// What the client knows of one room apart from its state events: the room list reads this record
// alone, so it carries everything a row of the list shows.
struct RoomInfo {
  std::string room_id;
  Membership membership = Membership::joined;
  std::optional<std::string> name;    // the name the server computed, when it sent one
  std::optional<std::string> avatar;  // the avatar the server chose (room avatar, or a DM partner's)
  bool is_dm = false;                 // the server's view; m.direct account data is the client's
  std::vector<Hero> heroes;
  std::optional<std::uint64_t> joined_count;
  std::optional<std::uint64_t> invited_count;
  std::uint64_t notification_count = 0;     // events the push rules notify for, since the read position
  std::uint64_t highlight_count = 0;        // of those, the ones they highlight
  std::optional<std::uint64_t> bump_stamp;  // the server's recency order
  bool encrypted = false;                   // once set, never cleared
  std::optional<std::string> room_type;     // from m.room.create ("m.space" for spaces)
  std::optional<std::string> successor;     // the replacement room of m.room.tombstone
  std::optional<std::string> topic;
  std::optional<std::string> canonical_alias;
  std::vector<std::string> tags;            // m.tag names ("m.favourite", "m.lowpriority", ...)
  bool marked_unread = false;
  bool direct = false;                      // listed in the account's m.direct
  std::uint64_t unread_messages = 0;        // messages of others since the own read receipt
  std::optional<std::string> own_display_name;  // the user's name in this room, for mention rules
  std::optional<LatestEvent> latest_event;
  std::uint64_t recency = 0;                // time of the newest event seen: the list's sort key
  std::vector<SpaceLink> parents;           // m.space.parent, only those with via servers
  std::vector<SpaceLink> children;          // m.space.child, only those with via servers
  std::vector<std::string> call_members;    // state keys of live call memberships

  bool operator==(const RoomInfo&) const = default;
};

struct Receipt {
  std::string receipt_type;  // "m.read", "m.read.private"
  std::string user_id;
  std::string event_id;
  std::optional<std::string> thread_id;  // nullopt: unthreaded
  std::optional<std::uint64_t> ts;
};

class StateStore {
 public:
  static constexpr const char* file_name = "state.sqlite3";

  StateStore(const std::filesystem::path& file, std::string_view passphrase);

  int schema_version() const { return db_.schema_version(); }
  // Runs `body` as one transaction; the store's methods called inside join it.
  void transaction(const std::function<void()>& body) { db_.transaction(body); }

  std::optional<RoomInfo> room(std::string_view room_id) const;
  std::vector<RoomInfo> rooms() const;
  void put_room(const RoomInfo& room);
  // Removes the room and everything kept for it (state, invite state, account data, receipts).
  void remove_room(std::string_view room_id);

  // A state event (needs "type" and "state_key"); replaces the one of the same type and key.
  void put_state_event(std::string_view room_id, const nlohmann::json& event);
  // Several state events of one room at once (each as put_state_event), in order.
  void put_state_events(std::string_view room_id, const std::vector<const nlohmann::json*>& events);
  std::optional<nlohmann::json> state_event(std::string_view room_id, std::string_view type,
                                            std::string_view state_key) const;
  std::vector<nlohmann::json> state_events(std::string_view room_id, std::string_view type) const;
  std::vector<nlohmann::json> state_events(std::string_view room_id) const;

  // The stripped state an invite carries; replaced as a whole.
  void set_stripped_state(std::string_view room_id, const std::vector<nlohmann::json>& events);
  std::vector<nlohmann::json> stripped_state(std::string_view room_id) const;
  void clear_stripped_state(std::string_view room_id);

  // Account data; `room_id` empty for the account's global data. Holds the event's content.
  void put_account_data(std::string_view room_id, std::string_view type, const nlohmann::json& content);
  std::optional<nlohmann::json> account_data(std::string_view room_id, std::string_view type) const;

  void put_receipt(std::string_view room_id, const Receipt& receipt);
  std::vector<Receipt> receipts(std::string_view room_id) const;

  // Small named values (sync positions, …).
  void put_value(std::string_view name, std::string_view value);
  std::optional<std::string> value(std::string_view name) const;
  void remove_value(std::string_view name);

  void set_typing(std::string_view room_id, std::vector<std::string> user_ids);
  std::vector<std::string> typing(std::string_view room_id) const;

  // Frees the cached pages nothing uses now (see Database::release_memory).
  bool release_memory() { return db_.release_memory(); }
  // Copies a long write-ahead log into the file (see Database::checkpoint_if_due).
  bool checkpoint_if_due() { return db_.checkpoint_if_due(); }

 private:
  Bytes room_key(std::string_view room_id) const { return db_.cipher().key("room", room_id); }

  mutable Database db_;
  KvTable kv_;
  std::map<std::string, std::vector<std::string>, std::less<>> typing_;
  mutable Statement get_room_, list_rooms_, put_room_;
  mutable Statement put_state_, get_state_, list_state_type_, list_state_;
  mutable Statement put_stripped_, list_stripped_, clear_stripped_;
  mutable Statement put_account_data_, get_account_data_;
  mutable Statement put_receipt_, list_receipts_;
};

}  // namespace matrix::store
