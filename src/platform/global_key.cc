// Linux: the portal on a Wayland session, the X server otherwise. Under
// Wayland an X grab (through Xwayland) would only see keys meant for X
// windows, so it is no global key there.
#include <cstdlib>
#include <string_view>

#include "platform/global_key_linux.h"

namespace corvimesh::platform {
namespace {

bool IsWayland() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") || (display != nullptr && *display != '\0');
}

}  // namespace

Status GlobalKeySupported() { return IsWayland() ? PortalKeySupported() : X11KeySupported(); }

Result<std::unique_ptr<GlobalKey>> GlobalKey::Watch(const KeyChord& chord, const GlobalKeyOptions&,
                                                    OnButton onButton) {
  if (IsWayland()) return WatchPortalKey(chord, std::move(onButton));
  return WatchX11Key(chord, std::move(onButton));
}

}  // namespace corvimesh::platform
