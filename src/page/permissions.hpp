#pragma once
// What the page may use of the machine. Only the app's own page is ever shown, and of everything a
// page can ask for it gets two things: notifications, and the microphone for voice messages.
// Cameras and screens are for calls, which this program does not carry.
#include <string_view>

namespace korvel {

enum class PermissionKind { notification, microphone, camera, display, other };

// Whether a request of `kind` from the page at `requesting_uri` is granted.
bool permission_allowed(PermissionKind kind, std::string_view requesting_uri);

}  // namespace korvel
