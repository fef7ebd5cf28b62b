#include "matrix/account/room_marks.hpp"

#include <nlohmann/json.hpp>

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"
#include "matrix/room/tags.hpp"

namespace matrix::account {

using nlohmann::json;

boost::asio::awaitable<void> set_exclusive_tag(std::shared_ptr<Client> client, std::string room_id, std::string tag,
                                               std::string other, bool on) {
  if (!on) {
    co_await delete_tag(*client, room_id, tag);
    co_return;
  }
  const json no_order = json::object();
  co_await put_tag(*client, room_id, tag, no_order);
  std::string tags_type = room::tag_type;
  auto tags = co_await local_room_account_data(client, room_id, std::move(tags_type));
  if (tags && room::has_tag(*tags, other)) co_await delete_tag(*client, room_id, other);
}

boost::asio::awaitable<void> set_marked_unread(std::shared_ptr<Client> client, std::string room_id, bool on) {
  const std::string stable_type = marked_unread_type;
  const std::string unstable_type = marked_unread_unstable_type;
  auto stable = co_await local_room_account_data(client, room_id, stable_type);
  auto unstable = co_await local_room_account_data(client, room_id, unstable_type);
  if (room::marked_unread(stable.value_or(json()), unstable.value_or(json())) == on) co_return;
  const json content{{"unread", on}};
  co_await put_room_account_data(*client, room_id, stable_type, content);
}

}  // namespace matrix::account
