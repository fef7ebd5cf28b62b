/*
 * Changes a room's tags and its unread flag on the server first, then in the local store. The
 * server request throws on failure, so the local step is reached only after it succeeded. Local
 * edits are packed as functions that record_local is given together with the room id. They update
 * both the stored account data and the room's record, which have to agree.
 */
#include "matrix/account/room_marks.hpp"

#include <nlohmann/json.hpp>

#include <exception>

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"
#include "matrix/room/tags.hpp"
#include "matrix/store/state_store.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/log.hpp"

namespace matrix::account {

using nlohmann::json;

namespace {

constexpr std::string_view kLog = "matrix::account";

// A mark the server accepted is the client's copy from then on: the room's details and lists show
// it before sync brings it back (with the same value), and the next change builds on it. A failed
// local write only delays that.
boost::asio::awaitable<void> keep_locally(const std::shared_ptr<Client>& client, std::string room_id,
                                          sync::SyncService::LocalEdit edit) {
  // The server already has the change at this point, so an exception from here would report a
  // finished change as failed.
  try {
    co_await sync::record_local(client, room_id, std::move(edit));
  } catch (const std::exception& e) {
    VLOG_WARN(kLog, "the marks of {} were not kept locally: {}", room_id, e.what());
  }
}

boost::asio::awaitable<void> keep_tag(const std::shared_ptr<Client>& client, std::string room_id, std::string tag,
                                      bool on) {
  // The edit owns its tag and flag, and it reads the stored content when it runs, so it builds on
  // what the store holds then.
  sync::SyncService::LocalEdit edit = [tag = std::move(tag), on](store::RoomInfo& info, store::StateStore& state) {
    const json content = with_tag(state.account_data(info.room_id, room::tag_type).value_or(json::object()), tag, on);
    state.put_account_data(info.room_id, room::tag_type, content);
    // The record's names are rebuilt from the new content instead of patched, which keeps the two
    // in step.
    info.tags.clear();
    for (const room::Tag& t : room::tags(content)) info.tags.push_back(t.name);
  };
  co_await keep_locally(client, std::move(room_id), std::move(edit));
}

}  // namespace

json with_tag(const json& m_tag, const std::string& tag, bool on) {
  json out = m_tag.is_object() ? m_tag : json::object();
  // Indexing a missing key creates a null, so this one test covers both an absent and a mistyped
  // "tags".
  if (!out["tags"].is_object()) out["tags"] = json::object();
  if (on) {
    if (!out["tags"].contains(tag)) out["tags"][tag] = json::object();
  } else {
    // Erasing an absent key does nothing; the result still has a "tags" object, possibly empty.
    out["tags"].erase(tag);
  }
  return out;
}

boost::asio::awaitable<void> set_exclusive_tag(std::shared_ptr<Client> client, std::string room_id, std::string tag,
                                               std::string other, bool on) {
  if (!on) {
    co_await delete_tag(*client, room_id, tag);
    co_await keep_tag(client, room_id, tag, false);
    co_return;
  }
  const json no_order = json::object();
  // The new tag is written before the other is removed: if the later delete fails, the room has
  // both tags rather than neither.
  co_await put_tag(*client, room_id, tag, no_order);
  co_await keep_tag(client, room_id, tag, true);
  std::string tags_type = room::tag_type;
  auto tags = co_await local_room_account_data(client, room_id, std::move(tags_type));
  // With no local tag content, the other tag counts as absent and no delete is sent.
  if (tags && room::has_tag(*tags, other)) {
    co_await delete_tag(*client, room_id, other);
    co_await keep_tag(client, room_id, other, false);
  }
}

boost::asio::awaitable<void> set_marked_unread(std::shared_ptr<Client> client, std::string room_id, bool on) {
  const std::string stable_type = marked_unread_type;
  const std::string unstable_type = marked_unread_unstable_type;
  auto stable = co_await local_room_account_data(client, room_id, stable_type);
  auto unstable = co_await local_room_account_data(client, room_id, unstable_type);
  // A missing content is passed as null. When the flag already matches, the function ends before
  // any request.
  if (room::marked_unread(stable.value_or(json()), unstable.value_or(json())) == on) co_return;
  const json content{{"unread", on}};
  co_await put_room_account_data(*client, room_id, stable_type, content);
  // The stable type's flag is the one read first.
  sync::SyncService::LocalEdit edit = [content](store::RoomInfo& info, store::StateStore& state) {
    state.put_account_data(info.room_id, marked_unread_type, content);
    info.marked_unread = room::marked_unread(content, json());
  };
  co_await keep_locally(client, std::move(room_id), std::move(edit));
}

}  // namespace matrix::account
