// The two Linux ways to a global key, chosen by global_key.cc.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/global_key.h"

namespace corvimesh::platform {

// On the X server that DISPLAY names.
[[nodiscard]] Result<std::unique_ptr<GlobalKey>> WatchX11Key(const KeyChord& chord, OnButton onButton);
[[nodiscard]] Status X11KeySupported();

// Through the desktop portal on the session bus.
[[nodiscard]] Result<std::unique_ptr<GlobalKey>> WatchPortalKey(const KeyChord& chord, OnButton onButton);
[[nodiscard]] Status PortalKeySupported();

}  // namespace corvimesh::platform
