#pragma once
// Desktop notifications for new messages while the main window is not in front: the handler the
// session registers on its client, and the work it does for each notifying event.
#include <boost/asio/awaitable.hpp>

#include "matrix/push/notification_service.hpp"
#include "shell/shell.hpp"

namespace velto {

// The handler for the client's notification facility: each call shows (or not) one notification
// through `app`, which must outlive the client.
matrix::push::NotificationHandler notification_handler(shell::AppHandle* app);

// Reads the switches and the focus of the window "main", decides with compose_notification and
// hands the result to the shell. Silent in every outcome.
boost::asio::awaitable<void> notify_message(shell::AppHandle* app, matrix::push::Notification notification,
                                            matrix::push::NotificationRoom room);

}  // namespace velto
