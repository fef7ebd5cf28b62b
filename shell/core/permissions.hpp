#pragma once
// Which requests of a page for devices and the position the shell grants. The application's own page
// in its main window may record sound (voice messages) and read the position (location sharing);
// cameras, other pages and call windows get nothing, and neither does anything else a page asks for.
#include <string_view>

namespace shell::core {

enum class PermissionRequest { capture, geolocation, other };

struct CaptureDevices {
  bool audio = false;
  bool video = false;
};

bool permission_granted(PermissionRequest request, CaptureDevices devices, bool main_window, std::string_view page_uri);

}  // namespace shell::core
