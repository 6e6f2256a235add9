// The product's own constants that several modules share.
#pragma once

#include <string_view>

namespace corvimesh {

// Where the interface listens unless told otherwise (port 0: the system picks one).
inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:0";

// The project's address, announced to DMR masters in the repeater configuration.
inline constexpr std::string_view kProjectURL = "https://corvimesh.ro";

// The DMR master used with the DMR ID of the settings when none is configured:
// BrandMeister master 2341.
inline constexpr std::string_view kDefaultDmrMaster = "51.68.220.36:62031";

inline constexpr int kDefaultDmrPort = 62031;

// How the program names itself to servers that show their clients' software.
inline constexpr std::string_view kProductName = "Corvimesh";
inline constexpr std::string_view kProductVersion = "0.1.0";

// The desktop's name for the program: its .desktop file and AppStream
// component (packaging/), and the application id of its windows, which the
// desktop matches to that file (the window class is kProductName).
inline constexpr char kDesktopId[] = "ro.corvimesh.Corvimesh";

}  // namespace corvimesh
