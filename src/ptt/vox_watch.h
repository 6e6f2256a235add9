// VOX on the live microphone: a task that looks at the engine's input level
// every kVoxLook and feeds a VoxDetector with each new value.
//
// While VOX may press (`allowed`: connected and nobody on receive), the
// watch keeps the engine's capture stream running, since the engine opens
// it only on demand. When `allowed` turns false during a VOX press, the
// press ends at once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "audio/engine_interface.h"
#include "platform/button_event.h"
#include "ptt/vox.h"

namespace corvimesh::ptt {

// The engine measures the input every 5 ms period.
inline constexpr std::chrono::milliseconds kVoxLook{5};

class VoxWatch {
 public:
  // `allowed` and `onButton` are called on the watch's task; the engine
  // must outlive the watch.
  VoxWatch(audio::EngineInterface& engine, VoxSettings settings, std::function<bool()> allowed,
           platform::OnButton onButton);
  // Stops the task; a press still on is released first.
  ~VoxWatch();
  VoxWatch(const VoxWatch&) = delete;
  VoxWatch& operator=(const VoxWatch&) = delete;

 private:
  void run(std::stop_token stop);

  audio::EngineInterface& engine_;
  VoxDetector detector_;  // the task's
  const std::function<bool()> allowed_;
  const platform::OnButton onButton_;
  std::jthread task_;
};

}  // namespace corvimesh::ptt
