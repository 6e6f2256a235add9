// Plays one link's received speech: frames go into a jitter buffer as they
// arrive (any task), and a task of the player's own takes one frame each
// time the device is about to run dry (or once per frame period when the
// engine cannot tell), decodes or conceals it, and hands the samples to the
// engine's playback queue. So the buffer, not the network, decides when a
// frame plays, and the device's clock, not ours, how fast.
//
//   Player p(engine, std::make_unique<AmbeVoice>(...), BufferConfig{});
//   p.Start();
//   p.Put(seq, frames);   // from the receive task
//   p.End();              // the talker's end mark: play out what is left
//   p.Stop();             // or the destructor
//
// Threads: Put, End, Clear and Stats may be called from any task. The
// voice is used only by the player's task (or by the caller of Tick when the
// task is not started, as tests and measuring programs do).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "audio/engine_interface.h"
#include "playout/jitter_buffer.h"
#include "playout/voice.h"

namespace corvimesh::playout {

struct PlayerStats {
  BufferStats buffer;
  std::uint64_t skipped = 0;  // quiet frames dropped to shrink the delay
};

class Player {
 public:
  Player(audio::EngineInterface& engine, std::unique_ptr<Voice> voice, BufferConfig config);
  ~Player() { Stop(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Starts the playing task; Stop (idempotent) ends it.
  void Start();
  void Stop();

  void Put(std::uint64_t firstSeq, std::span<const Payload> frames,
           Clock::time_point now = Clock::now());
  void End();
  // Drops the call and what is buffered.
  void Clear();
  PlayerStats Stats() const;
  bool Playing() const;

  // One frame period starting at `now`: what the task does each period.
  // Returns what was played (kIdle: nothing was pushed).
  struct Played {
    Slot::Kind kind = Slot::kIdle;
    std::uint64_t seq = 0;
  };
  Played Tick(Clock::time_point now);

 private:
  void Run(std::stop_token stop);
  // Decodes or conceals `slot` into out_; false for an idle slot.
  bool Render(const Slot& slot);

  audio::EngineInterface& engine_;
  const std::unique_ptr<Voice> voice_;
  const std::chrono::milliseconds frame_;

  mutable std::mutex mu_;
  std::condition_variable_any arrived_;  // a frame was put
  JitterBuffer buffer_;      // under mu_
  std::uint64_t skipped_ = 0;  // under mu_

  std::vector<std::int16_t> out_;  // the task's scratch
  int quietRun_ = 0;               // the task's: quiet frames in a row
  std::jthread task_;
};

}  // namespace corvimesh::playout
