/*
 * Runs a single table of requests through permission_granted and names the case when an answer
 * differs. Two rows are granted; the others show which device, window or page turns the answer
 * into a refusal.
 */
#include "shell/core/permissions.hpp"

#include <gtest/gtest.h>

namespace {

using shell::core::CaptureDevices;
using shell::core::permission_granted;
using shell::core::PermissionRequest;

// The look-alike row starts with the very characters of the app's origin, so a plain prefix test
// would grant it. The row with another scheme has the right host, which shows that the host alone
// is not enough.
TEST(Permissions, OnlyTheMainWindowsOwnPageMayRecordSoundAndReadThePosition) {
  struct Case {
    const char* what;
    PermissionRequest request;
    CaptureDevices devices;
    bool main_window;
    const char* page;
    bool granted;
  };
  const char* own = "velto://localhost/index.html";
  // Empty devices mean neither sound nor camera, which is enough for position requests because
  // their answer doesn't depend on devices.
  const Case cases[] = {
      {"microphone for the own page", PermissionRequest::capture, {true, false}, true, own, true},
      {"position for the own page", PermissionRequest::geolocation, {}, true, own, true},
      {"camera", PermissionRequest::capture, {false, true}, true, own, false},
      {"microphone with camera", PermissionRequest::capture, {true, true}, true, own, false},
      {"capture of nothing", PermissionRequest::capture, {false, false}, true, own, false},
      {"anything else", PermissionRequest::other, {}, true, own, false},
      {"a call window", PermissionRequest::capture, {true, false}, false, own, false},
      {"a call window's position", PermissionRequest::geolocation, {}, false, "https://call.example/room", false},
      {"a remote page in the main window", PermissionRequest::capture, {true, false}, true, "https://evil.example/", false},
      {"a look-alike origin", PermissionRequest::geolocation, {}, true, "velto://localhost.evil/index.html", false},
      {"another scheme", PermissionRequest::capture, {true, false}, true, "media://localhost/abc", false},
      {"no page", PermissionRequest::geolocation, {}, true, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permission_granted(c.request, c.devices, c.main_window, c.page), c.granted) << c.what;
}

}  // namespace
