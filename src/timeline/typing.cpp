/*
 * Relays a room's typing lists to the page and sends the user's own typing notices.
 * start_typing_watcher subscribes and spawns relay_typing, which turns each list of user ids into
 * names and emits them as one event until the stream closes. Names come from the stored member
 * state, with typing_name as the fallback. The task keeps using the raw app pointer, so the app
 * must outlive it.
 */
#include "src/timeline/typing.hpp"

#include <nlohmann/json.hpp>

#include "matrix/client.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/timeline/typing.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

namespace tl = matrix::timeline;
using nlohmann::json;

std::string typing_name(std::string_view user_id, const std::optional<std::string>& display_name) {
  if (display_name) return *display_name;
  // Without this check, substr(1) would throw on an empty id.
  if (user_id.empty()) return {};
  auto rest = user_id.substr(1);
  // "@ann:example.org" loses its first character and is cut at the colon, giving "ann". With no
  // colon, find returns npos and the whole rest is kept.
  return std::string(rest.substr(0, rest.find(':')));
}

namespace {

runtime::awaitable<void> relay_typing(shell::AppHandle* app, std::shared_ptr<matrix::Client> client,
                                      std::string room_id, runtime::Subscriber<tl::TypingList> subscription,
                                      std::shared_ptr<tl::TypingUsers> users) {
  auto stores = client->extension<matrix::store::AccountStores>();
  for (;;) {
    auto received = co_await subscription.next();
    if (received.status == runtime::StreamStatus::closed) co_return;
    std::vector<std::string> ids;
    if (received.status == runtime::StreamStatus::item && received.value) {
      ids = **received.value;
    } else {
      // Fell behind: every list is complete, so the room's list now is all that matters.
      ids = users->current(room_id);
    }
    json names = json::array();
    for (const auto& id : ids) {
      std::optional<std::string> display_name;
      // A missing store, an absent member event, a name that is not a string or a failed read all
      // leave display_name empty. The user is then still listed, by localpart, and the watcher
      // goes on.
      try {
        if (stores && stores->state) {
          auto member = co_await runtime::blocking(
              [&] { return stores->state->state_event(room_id, "m.room.member", id); });
          if (member)
            if (auto c = member->find("content"); c != member->end() && c->is_object())
              if (auto n = c->find("displayname"); n != c->end() && n->is_string()) display_name = n->get<std::string>();
        }
      } catch (const std::exception&) {
      }
      names.push_back(typing_name(id, display_name));
    }
    // An empty list is emitted too, which tells the page that nobody is typing any more.
    if (app) app->emit("typing", json{{"roomId", room_id}, {"users", std::move(names)}});
  }
}

}  // namespace

runtime::TaskHandle start_typing_watcher(shell::AppHandle* app, std::shared_ptr<matrix::Client> client,
                                         std::string room_id) {
  auto users = tl::TypingUsers::for_client(client);
  // Subscribed before the task is spawned, so lists published before it first runs are not missed.
  // It also has to precede the moves of client and room_id into the lambda.
  auto subscription = users->subscribe(room_id);
  // Mutable because the captures are moved on into relay_typing's parameters, which hold them for
  // as long as its loop runs.
  return runtime::spawn([app, client = std::move(client), room_id = std::move(room_id),
                         subscription = std::move(subscription), users]() mutable -> runtime::awaitable<void> {
    co_await relay_typing(app, std::move(client), std::move(room_id), std::move(subscription), std::move(users));
  });
}

runtime::awaitable<std::string> cmd_typing(std::shared_ptr<Engine> engine, CommandCall call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto typing = read_bool_arg(call.name, "typing", call.payload);
  auto room = co_await find_room(*engine, room_id);
  co_await tl::send_typing_notice(room.client, room.room_id, typing);
  co_return result_json_null();
}

}  // namespace velto
