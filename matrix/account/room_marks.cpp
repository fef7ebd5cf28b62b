#include "matrix/account/room_marks.hpp"

#include <nlohmann/json.hpp>

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"

namespace matrix::account {
namespace {

using nlohmann::json;

bool flag_of(const std::optional<json>& content) {
  if (!content || !content->is_object()) return false;
  auto unread = content->find("unread");
  return unread != content->end() && unread->is_boolean() && unread->get<bool>();
}

}  // namespace

boost::asio::awaitable<void> set_exclusive_tag(std::shared_ptr<Client> client, std::string room_id, std::string tag,
                                               std::string other, bool on) {
  if (!on) {
    co_await delete_tag(*client, room_id, tag);
    co_return;
  }
  const json no_order = json::object();
  co_await put_tag(*client, room_id, tag, no_order);
  std::string tags_type = "m.tag";
  auto tags = co_await local_room_account_data(client, room_id, std::move(tags_type));
  if (tags && tags->is_object() && tags->contains("tags") && (*tags)["tags"].is_object() &&
      (*tags)["tags"].contains(other))
    co_await delete_tag(*client, room_id, other);
}

boost::asio::awaitable<void> set_marked_unread(std::shared_ptr<Client> client, std::string room_id, bool on) {
  // The stable type wins; the older unstable one counts while there is no stable value.
  const std::string stable_type = marked_unread_type;
  const std::string unstable_type = marked_unread_unstable_type;
  auto stable = co_await local_room_account_data(client, room_id, stable_type);
  bool current = flag_of(stable);
  if (!stable) {
    auto unstable = co_await local_room_account_data(client, room_id, unstable_type);
    current = flag_of(unstable);
  }
  if (current == on) co_return;
  const json content{{"unread", on}};
  co_await put_room_account_data(*client, room_id, stable_type, content);
}

}  // namespace matrix::account
