// What a push-to-talk input reports: the key or button went down or up, or
// the input went away (device unplugged, X server gone), which counts as a
// release.
#pragma once

#include <functional>
#include <string>

#include "texts/user_text.h"

namespace corvimesh::platform {

enum class ButtonEdge { kPress, kRelease, kGone };

struct ButtonEvent {
  ButtonEdge edge = ButtonEdge::kPress;
  UserText why{};  // kGone: for the user
};

// Called on the input's own task; must not block for long.
using OnButton = std::function<void(const ButtonEvent&)>;

}  // namespace corvimesh::platform
