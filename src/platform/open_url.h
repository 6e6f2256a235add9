// Opening an address in the user's browser.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace corvimesh::platform {

// How long a URL handler may take to say whether it opened the address. One
// still running then is taken to have opened it: some run the browser in
// the foreground and return only when it is closed.
inline constexpr std::chrono::seconds kBrowserStartWait{3};

// Starts the desktop's URL handler on `url` (xdg-open; rundll32 on Windows)
// and waits at most kBrowserStartWait for its verdict. Fails with the
// reason, in Romanian, when it cannot be started or reports a failure. The
// handler's own output goes nowhere: on a terminal it is noise the user can
// do nothing with, and the caller says what matters.
//
// Main thread only (it forks).
[[nodiscard]] Status OpenURL(const std::string& url);

}  // namespace corvimesh::platform
