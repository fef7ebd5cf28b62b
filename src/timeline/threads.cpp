/*
 * Builds the threads panel's rows from a room's thread list. The command loads a limited number of
 * pages into a ThreadList, then turns each item it holds into one JSON row. The small helpers
 * decide what stands in for a missing name, text or avatar.
 */
#include "src/timeline/threads.hpp"

#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/media/media_key.hpp"
#include "src/model/preview.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

namespace tl = matrix::timeline;
using nlohmann::ordered_json;

namespace {

ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// A display name that is set wins even when it is an empty string. The fallback is the whole user
// id, not a shortened form.
std::string name_of(const tl::ThreadEvent& e) {
  if (e.sender_profile && e.sender_profile->display_name) return *e.sender_profile->display_name;
  return e.sender;
}

std::optional<std::string> preview_of(const tl::ThreadEvent& e) {
  if (!e.content) return std::nullopt;
  return item_preview_text(*e.content);
}

}  // namespace

ordered_json thread_row_json(const tl::ThreadListItem& item) {
  ordered_json row;
  row["rootId"] = item.root.event_id;
  row["sender"] = item.root.sender;
  row["senderName"] = name_of(item.root);
  // Stays empty when the root's sender has no profile, so the key is still written, as null.
  std::optional<std::string> avatar;
  if (item.root.sender_profile) avatar = avatar_media_key(item.root.sender_profile->avatar_url);
  row["senderAvatar"] = text_or_null(avatar);
  row["text"] = text_or_null(preview_of(item.root));
  row["ts"] = item.root.ts;
  row["count"] = item.num_replies;
  // Without a latest reply all three keys are null together. With one whose content is absent,
  // only latestText is null.
  row["latestSender"] = item.latest ? ordered_json(name_of(*item.latest)) : ordered_json(nullptr);
  row["latestText"] = item.latest ? text_or_null(preview_of(*item.latest)) : ordered_json(nullptr);
  row["latestTs"] = item.latest ? ordered_json(item.latest->ts) : ordered_json(nullptr);
  return row;
}

runtime::awaitable<std::string> cmd_threads(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto room = co_await find_room(*engine, room_id);
  tl::ThreadList list(room.client, room.room_id);
  // Stops at kThreadPages, or earlier when load_next_page returns false. If the second page fails,
  // the rows of the first are returned; if the first fails, the answer is an empty array and not
  // an error.
  for (int page = 0; page < kThreadPages; ++page) {
    try {
      if (!co_await list.load_next_page()) break;
    } catch (const std::exception&) {
      break;  // the rows held so far are the answer
    }
  }
  ordered_json rows = ordered_json::array();
  for (const auto& item : list.items()) rows.push_back(thread_row_json(item));
  co_return result_json(rows);
}

}  // namespace velto
