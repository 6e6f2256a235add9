// Opening an address in the user's browser.
#pragma once

#include <string>

namespace corvimesh::platform {

// Starts the desktop's URL handler (xdg-open) on `url` and returns without
// waiting for it; whether it could start is not reported.
void OpenURL(const std::string& url);

}  // namespace corvimesh::platform
