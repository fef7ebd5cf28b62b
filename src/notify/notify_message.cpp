#include "src/notify/notify_message.hpp"

#include "src/lib/flags.hpp"
#include "src/notify/notification.hpp"

namespace velto {

matrix::push::NotificationHandler notification_handler(shell::AppHandle* app) {
  return [app](matrix::push::Notification notification, matrix::push::NotificationRoom room,
               std::shared_ptr<matrix::Client>) { return notify_message(app, std::move(notification), std::move(room)); };
}

boost::asio::awaitable<void> notify_message(shell::AppHandle* app, matrix::push::Notification notification,
                                            matrix::push::NotificationRoom room) {
  const bool enabled = notification_flags().enabled;
  if (!app || !enabled) co_return;
  // No window to ask about (or no answer) counts as not focused.
  const bool focused = (co_await shell::window_focused(*app, "main")).value_or(false);

  NotificationFacts facts;
  facts.focused = focused;
  facts.own_user_id = room.own_user_id;
  facts.room_title = notification_room_title(room);
  const std::string* sender = matrix::room::string_field(&notification.event, "sender");
  if (sender) facts.sender_name = notification_sender_name(room, *sender);
  facts.direct = notification_room_is_direct(room);
  facts.enabled = enabled;
  // Read last: a change of the sound switch while the above ran still counts.
  facts.sound = notification_flags().sound;
  if (auto shown = compose_notification(notification.event, facts)) app->notify(std::move(*shown));
}

}  // namespace velto
