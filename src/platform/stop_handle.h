// What the main thread's waits (a message box, the window) also end on: the
// program was asked to stop.
#pragma once

namespace corvimesh::platform {

#ifdef _WIN32
// An event object (HANDLE), signalled to stop.
using StopHandle = void*;
inline constexpr StopHandle kNoStop = nullptr;
#else
// A descriptor that becomes readable to stop.
using StopHandle = int;
inline constexpr StopHandle kNoStop = -1;
#endif

}  // namespace corvimesh::platform
