/*
 * Refuses early unless the main window shows a local page, then decides by the kind of request.
 */
#include "shell/core/permissions.hpp"

#include "shell/core/router.hpp"

namespace shell::core {

bool permission_granted(PermissionRequest request, CaptureDevices devices, bool main_window, std::string_view page_uri) {
  if (!main_window || !is_local_page(page_uri)) return false;
  switch (request) {
    case PermissionRequest::capture:
      // A request for both devices is refused whole, not reduced to sound.
      return devices.audio && !devices.video;
    case PermissionRequest::geolocation:
      return true;
    case PermissionRequest::other:
      return false;
  }
  return false;
}

}  // namespace shell::core
