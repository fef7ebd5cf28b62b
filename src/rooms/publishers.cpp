/*
 * Follows the room list and the joined spaces and sends the page a full copy after each batch of
 * changes. For rooms, every batch passes through apply_room_batch into a mirror of ready-written
 * summaries, which rooms_payload joins into one array. Summary text is rebuilt when a room's
 * record changes and patched in place when only push rules or spaces do. Spaces are kept as plain
 * values and written out whole each time.
 */
#include "src/rooms/publishers.hpp"

#include "shell/shell.hpp"
#include "src/rooms/directory_entry.hpp"

namespace velto {

using matrix::roomlist::Room;

RoomMirrorEntry room_mirror_entry(const Room& room, const SummarySources& sources) {
  const RoomSummary summary = build_room_summary(*room, sources);
  RoomSummaryText text = room_summary_text(summary);
  // outside_from and outside_to are byte offsets into the summary text, so they must be stored
  // together with the very text they were measured on.
  return RoomMirrorEntry{room, summary.is_space, text.outside_from, text.outside_to, std::move(text.text)};
}

namespace {

// Brings an entry whose record is unchanged up to date: what its summary takes from the push
// rules and the space graph is written again where it differs.
void refresh_outside(RoomMirrorEntry& entry, const SummarySources& sources) {
  const std::string outside = summary_outside_text(*entry.room, sources);
  const std::size_t length = entry.outside_to - entry.outside_from;
  // Returning here leaves the string untouched, so its existing text is reused.
  if (std::string_view(entry.summary_json).substr(entry.outside_from, length) == outside) return;
  entry.summary_json.replace(entry.outside_from, length, outside);
  // Only the end moves, as nothing before the span changed: a span from 40 to 60 replaced by 25
  // bytes becomes 40 to 65. A stale end would make the next refresh cut at the wrong place.
  entry.outside_to = static_cast<std::uint32_t>(entry.outside_from + outside.size());
}

}  // namespace

void apply_room_batch(std::vector<RoomMirrorEntry>& mirror, const matrix::roomlist::RoomBatch& batch,
                      const SummarySources& sources) {
  const auto make = [&](const Room& room) { return room_mirror_entry(room, sources); };
  for (const auto& change : batch) {
    // Only a Set inside the mirror has an old entry to compare with; any other change goes to
    // apply_change, which gets make for building entries.
    if (const auto* set = std::get_if<matrix::list::Set<Room>>(&change); set && set->index < mirror.size()) {
      RoomMirrorEntry& entry = mirror[set->index];
      if (entry.room == set->value)
        refresh_outside(entry, sources);
      else
        entry = make(set->value);
      continue;
    }
    matrix::list::apply_change(mirror, change, make);
  }
}

std::string rooms_payload(const std::vector<RoomMirrorEntry>& mirror) {
  // Two brackets plus a comma per entry. Spaces are counted though left out below, so this is an
  // upper bound: two 10-byte summaries reserve 24 and use 23.
  std::size_t size = 2;
  for (const RoomMirrorEntry& e : mirror) size += e.summary_json.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const RoomMirrorEntry& e : mirror) {
    if (e.is_space) continue;
    // Tests the output and not the position, since skipped spaces may come before the first room
    // written.
    if (out.size() > 1) out += ',';
    out += e.summary_json;
  }
  out += ']';
  return out;
}

matrix::roomlist::Filter room_list_filter() {
  using namespace matrix::roomlist;
  return all_of({joined_invited_or_knocked(), not_replaced()});
}

boost::asio::awaitable<void> publish_room_list(shell::AppHandle* app,
                                               std::shared_ptr<matrix::roomlist::RoomListService> rooms,
                                               std::shared_ptr<matrix::spaces::SpaceService> spaces) {
  auto list = rooms->list(matrix::roomlist::all_rooms_name);
  if (!list) co_return;
  auto adapters = list->entries_with_dynamic_adapters(kRoomWindow);
  matrix::roomlist::RoomListStream stream = std::move(adapters.first);
  // The filter is set before the first batch is awaited. adapters stays in this frame, so its
  // second half lives as long as the loop.
  adapters.second->set_filter(room_list_filter());

  SummarySources sources;
  sources.own_user_id = rooms->own_user_id();
  // Captures the shared pointer by value, so the service lives as long as sources does.
  sources.top_level_spaces = [spaces](std::string_view id) { return spaces->top_level_parents(id); };
  std::vector<RoomMirrorEntry> mirror;
  for (;;) {
    std::optional<matrix::roomlist::RoomBatch> batch = co_await stream.next();
    if (!batch) break;
    // The rules are read again for each batch, before it is applied, because the entries take
    // their mode from sources.
    sources.push_rules = matrix::push::ruleset_from_account_data(
        rooms->room_cache()->account_data(matrix::sync::push_rules_type), sources.own_user_id);
    apply_room_batch(mirror, *batch, sources);
    if (app) app->emit_text("rooms", rooms_payload(mirror));
  }
}

void emit_spaces(shell::AppHandle* app, const std::vector<matrix::spaces::SpaceRoom>& spaces) {
  if (!app) return;
  std::vector<RoomDirectoryEntry> entries;
  entries.reserve(spaces.size());
  for (const auto& s : spaces) entries.push_back(directory_entry_from_space_room(s));
  app->emit_ordered("spaces", directory_entries_json(entries));
}

boost::asio::awaitable<void> publish_spaces(shell::AppHandle* app, std::shared_ptr<matrix::spaces::SpaceService> spaces) {
  auto subscribed = spaces->subscribe_to_joined_spaces();
  std::vector<matrix::spaces::SpaceRoom> local = std::move(subscribed.first);
  matrix::spaces::JoinedSpacesSubscription changes = std::move(subscribed.second);
  // The starting list is sent at once, so the page need not wait for a first change.
  emit_spaces(app, local);
  for (;;) {
    auto batch = co_await changes.next();
    if (!batch) break;
    // Batches are edits to the list so far, so each must be applied to local, in order.
    matrix::list::apply_changes(local, *batch);
    emit_spaces(app, local);
  }
}

}  // namespace velto
