// The push-to-talk task both links run: from the press to the release it
// takes each whole block of speech from the engine's capture queue as soon
// as the device has delivered it, and hands it to the link.
//
//   TransmitTask tx(engine, kOpusFrameSamples, kReflectorTransmitTick);
//   tx.Start([this](std::span<const std::int16_t> block) { return sendBlock(block); });
//   tx.Stop();   // returns once the last block has been handed over
//
// Threads: Start and Stop are called by one task at a time (each link
// serialises its push-to-talk operations and close under a lock of its
// own). The block callback runs on the transmit task, with no lock of the
// task held; it returns false to end the task early (the link's encoder or
// client is gone). The engine must outlive the task; destroying it stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <thread>

#include "audio/engine_interface.h"

namespace corvimesh::session {

class TransmitTask {
 public:
  using OnBlock = std::function<bool(std::span<const std::int16_t> block)>;

  // Blocks of `blockSamples`; `tick` bounds how long a wait for one lasts
  // before the task looks whether it was told to stop.
  TransmitTask(audio::EngineInterface& engine, std::size_t blockSamples, std::chrono::milliseconds tick)
      : engine_(engine), blockSamples_(blockSamples), tick_(tick) {}
  ~TransmitTask() { (void)Stop(); }
  TransmitTask(const TransmitTask&) = delete;
  TransmitTask& operator=(const TransmitTask&) = delete;

  // Empties the capture queue, so that the call starts with fresh speech,
  // and starts the task. Does nothing while a task started earlier runs: a
  // second press without a release is the same call. One that ended by
  // itself is joined first.
  void Start(OnBlock onBlock);
  // Tells the task to end and waits for it; false when none was started.
  bool Stop();
  // Started, not stopped, and not ended by itself.
  bool Running() const { return task_.joinable() && !ended_; }

 private:
  void run(std::stop_token stop, const OnBlock& onBlock);

  audio::EngineInterface& engine_;
  const std::size_t blockSamples_;
  const std::chrono::milliseconds tick_;
  std::atomic<bool> ended_{false};  // the block callback ended the task
  std::jthread task_;
};

}  // namespace corvimesh::session
