#include "src/rooms/space_children.hpp"

#include "matrix/spaces/space_service.hpp"
#include "runtime/log.hpp"
#include "src/core/engine.hpp"
#include "src/rooms/directory_entry.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {
namespace {
constexpr std::string_view kLog = "rooms::space_children";
}  // namespace

boost::asio::awaitable<std::string> cmd_space_children(std::shared_ptr<Engine> engine, CommandCall call) {
  auto space_arg = read_string_arg(call.name, "spaceId", call.payload);
  auto session = co_await current_session(*engine);
  // The space is not looked up: the server may know spaces this client has not joined.
  auto space_id = rooms::check_room_id(space_arg);
  std::vector<RoomDirectoryEntry> entries;
  if (session->space_service) {
    auto children = session->space_service->space_room_list(std::move(space_id));
    for (std::size_t page = 0; page < space_children_page_budget; ++page) {
      try {
        co_await children->paginate();
      } catch (const std::exception& e) {
        // What came before the failure is still worth showing.
        VLOG_INFO(kLog, "space hierarchy page not read: {}", e.what());
        break;
      }
      if (children->is_at_end()) break;
    }
    for (const auto& room : children->rooms()) entries.push_back(directory_entry_from_space_room(room));
  }
  co_return serialize_directory_entries(entries);
}

}  // namespace velto
