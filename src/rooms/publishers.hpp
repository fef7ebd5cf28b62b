#pragma once
// The two session tasks that keep the page's room list ("rooms") and joined spaces ("spaces")
// current. Each follows its list's change batches with a private mirror and sends the whole list
// after every batch. They end when their list ends or when sign-out aborts them.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "matrix/roomlist/room_list_service.hpp"
#include "matrix/spaces/space_service.hpp"
#include "src/rooms/room_summary.hpp"

namespace shell {
class AppHandle;
}

namespace velto {

// The page shows at most this many rooms of the list.
inline constexpr std::size_t kRoomWindow = 1000;

// One room of the room list mirror: the record the list handed out and its summary, written as
// JSON text once when the entry is made. A batch replaces the entries of the rooms it brings
// (every room, when the push rules or the joined spaces change), so the others' text is reused
// for each event; a room brought again with the same record has only its mode and spaces
// written anew.
struct RoomMirrorEntry {
  matrix::roomlist::Room room;
  bool is_space = false;
  std::uint32_t outside_from = 0, outside_to = 0;  // see RoomSummaryText
  std::string summary_json;
};

RoomMirrorEntry room_mirror_entry(const matrix::roomlist::Room& room, const SummarySources& sources);

// Takes a batch of the room list into the mirror.
void apply_room_batch(std::vector<RoomMirrorEntry>& mirror, const matrix::roomlist::RoomBatch& batch,
                      const SummarySources& sources);

// The "rooms" payload as JSON text: the summaries in mirror order, spaces left out.
std::string rooms_payload(const std::vector<RoomMirrorEntry>& mirror);

// The filter of the page's room list: joined, invited or knocked rooms that an upgrade has not
// replaced for the user.
matrix::roomlist::Filter room_list_filter();

boost::asio::awaitable<void> publish_room_list(shell::AppHandle* app,
                                               std::shared_ptr<matrix::roomlist::RoomListService> rooms,
                                               std::shared_ptr<matrix::spaces::SpaceService> spaces);

// Sends the spaces as "spaces" (failures are dropped).
void emit_spaces(shell::AppHandle* app, const std::vector<matrix::spaces::SpaceRoom>& spaces);

boost::asio::awaitable<void> publish_spaces(shell::AppHandle* app, std::shared_ptr<matrix::spaces::SpaceService> spaces);

}  // namespace velto
