#include "matrix/account/room_marks.hpp"

#include <nlohmann/json.hpp>

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"
#include "matrix/room/tags.hpp"

namespace matrix::account {

using nlohmann::json;

boost::asio::awaitable<void> set_exclusive_tag(std::shared_ptr<Client> client, std::string room_id, std::string tag,
                                               bool on) {
  std::string tags_type = room::tag_type;
  auto m_tag = co_await local_room_account_data(client, room_id, std::move(tags_type));
  const auto requests = room::exclusive_tag_requests(m_tag.value_or(json()), tag, on);
  const json no_order = json::object();
  for (const auto& request : requests) {
    if (request.put)
      co_await put_tag(*client, room_id, request.tag, no_order);
    else
      co_await delete_tag(*client, room_id, request.tag);
  }
}

boost::asio::awaitable<void> set_marked_unread(std::shared_ptr<Client> client, std::string room_id, bool on) {
  const std::string stable_type = room::marked_unread_type;
  const std::string unstable_type = room::unstable_marked_unread_type;
  auto stable = co_await local_room_account_data(client, room_id, stable_type);
  auto unstable = co_await local_room_account_data(client, room_id, unstable_type);
  if (room::marked_unread(stable.value_or(json()), unstable.value_or(json())) == on) co_return;
  const json content{{"unread", on}};
  co_await put_room_account_data(*client, room_id, stable_type, content);
}

}  // namespace matrix::account
