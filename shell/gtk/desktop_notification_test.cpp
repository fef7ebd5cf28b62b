/*
 * Checks notification_text alone, so no notification service is needed: a service that reads
 * markup must get escaped text, and another must get it as typed.
 */
#include "shell/gtk/desktop_notification.hpp"

#include <gtest/gtest.h>

namespace shell::gtk {
namespace {

TEST(NotificationText, EscapedOnlyForServicesThatReadMarkup) {
  const Notification hostile{"<b>Eve</b> & \"co\"", "<a href=\"https://x.example\">click</a> <img src=x>", true};
  EXPECT_EQ(notification_text(hostile, false), (NotificationText{hostile.title, hostile.body}));
  // The angle brackets, the ampersand and the double quotes must each become entities, in title
  // and body alike.
  EXPECT_EQ(notification_text(hostile, true),
            (NotificationText{"&lt;b&gt;Eve&lt;/b&gt; &amp; &quot;co&quot;",
                              "&lt;a href=&quot;https://x.example&quot;&gt;click&lt;/a&gt; &lt;img src=x&gt;"}));
  // Text without markup characters passes unchanged either way.
  const Notification plain{"Bob", "🔒 New encrypted message", false};
  EXPECT_EQ(notification_text(plain, true), (NotificationText{plain.title, plain.body}));
}

}  // namespace
}  // namespace shell::gtk
