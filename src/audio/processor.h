// Everything the audio engine does apart from owning the device: the mode,
// the capture and playback queues at the link rate, the rate converters and
// the levels, and the work of one device period (onData).
//
// Not thread-safe: the engine holds its lock around every call. All storage
// is allocated at construction; no operation allocates afterwards, so the
// sound callback can run onData without touching the heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/engine_interface.h"
#include "audio/mic_cleaner.h"
#include "audio/resample2.h"
#include "audio/resample3.h"
#include "audio/sample_ring.h"

namespace corvimesh::audio {

// Each queue keeps at most this many samples (3 s at 16 kHz, 6 s at 8 kHz).
inline constexpr std::size_t kQueueBound = 48000;

class Processor {
 public:
  Processor();

  Mode mode() const { return mode_; }
  // Same mode: nothing happens. Another mode: both queues are emptied.
  void SetMode(Mode mode);

  // Fills out with the out.size() oldest captured samples and removes them,
  // or returns false and leaves the queue as it is when fewer are queued.
  bool TakeCapture(std::span<std::int16_t> out);
  // Appends, keeping at most the newest kQueueBound samples.
  void PushPlayback(std::span<const std::int16_t> samples);
  void ClearCapture() { capture_.clear(); }
  void ClearPlayback() { playback_.clear(); }

  // The microphone's gain and the speaker's volume, dB; applied from the
  // next period on, with clipping. The levels are measured after them.
  void SetMicGainDb(double db);
  void SetVolumeDb(double db);
  // Noise suppression and automatic gain on the microphone path; null turns
  // it off. Replacing it frees the old one: call outside the sound callback.
  void SetCleaner(std::unique_ptr<MicCleaner> cleaner) { cleaner_ = std::move(cleaner); }
  std::unique_ptr<MicCleaner> TakeCleaner() { return std::move(cleaner_); }
  bool HasCleaner() const { return cleaner_ != nullptr; }

  Levels GetLevels() const { return {inLevel_, outLevel_}; }
  std::size_t CaptureQueued() const { return capture_.size(); }
  std::size_t PlaybackQueued() const { return playback_.size(); }

  // One device period: `in` holds the microphone's 48 kHz samples (may be
  // empty), `frames` is the period's length; the first min(frames,
  // out.size()) samples of `out` receive the speaker's 48 kHz samples.
  void onData(std::span<const std::int16_t> in, std::span<std::int16_t> out, std::size_t frames);
  // The two halves of onData, for capture and playback on separate streams.
  void onCapture(std::span<const std::int16_t> in) {
    if (mode_ != kModeIdle && !in.empty()) captureSide(in);
  }
  void onPlayback(std::span<std::int16_t> out) { playbackSide(out, out.size()); }

 private:
  // Periods longer than this are worked through in pieces of it (a multiple
  // of 6, so that the pieces add up to exactly what one pass would give).
  static constexpr std::size_t kChunk = 4800;

  void captureSide(std::span<const std::int16_t> in);
  void playbackSide(std::span<std::int16_t> out, std::size_t frames);

  Mode mode_ = kModeIdle;
  SampleRing capture_{kQueueBound};
  SampleRing playback_{kQueueBound};
  Decimator3 micDown48to16_;
  Downsampler micDown16to8_;
  Upsampler spkUp8to16_;
  Interpolator3 spkUp16to48_;
  double inLevel_ = 0;
  double outLevel_ = 0;
  float micGain_ = 1.0f;  // linear
  float volume_ = 1.0f;   // linear
  std::unique_ptr<MicCleaner> cleaner_;

  // Scratch for one piece of a period, sized for the worst case.
  std::array<std::int16_t, kChunk / 3 + 1> at16_{};
  std::array<std::int16_t, (kChunk / 3 + MicCleaner::kFrame) / 2 + 2> at8_{};
  std::array<std::int16_t, kChunk> at48_{};
  std::array<std::int16_t, kChunk / 3 + MicCleaner::kFrame> cleaned_{};
};

}  // namespace corvimesh::audio
