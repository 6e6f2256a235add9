// Keeps the sound libraries' own chatter off the terminal. Looking for
// devices makes ALSA report every plugin device it cannot open and JACK every
// server it cannot reach, about a hundred lines before the program's first;
// none of it is the user's concern, and a real failure still reaches the
// user through the sound system's error result.
//
// Call once, before the sound system is initialised, while only the main
// thread runs.
#pragma once

namespace corvimesh::platform {

void QuietSoundLibraries();

}  // namespace corvimesh::platform
